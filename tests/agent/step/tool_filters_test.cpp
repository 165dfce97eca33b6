#include "agent/step/tool_filters.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace brind::agent {
namespace {

// Connectors as a test sets them up: the running tools usable in chat, and those marked
// read-only. Which connector a tool belongs to is the connector module's business.
struct FakeConnectors {
    std::set<std::string, std::less<>> usable, read_only;

    ConnectorLookups lookups() const {
        ConnectorLookups c;
        c.usable_in_chat = [this](std::string_view name) { return usable.contains(name); };
        c.tool_is_read_only = [this](std::string_view name) { return read_only.contains(name); };
        return c;
    }
};

FakeConnectors sample_connectors() {
    FakeConnectors f;
    f.usable = {"mcp__notes__search", "mcp__solo"};
    f.read_only = {"mcp__notes__search", "mcp__off__search", "mcp__solo"};
    return f;
}

TEST(ToolFilteredForChat, CasesBySide) {
    const FakeConnectors f = sample_connectors();
    const ConnectorLookups c = f.lookups();
    struct Case {
        AgentMode mode;
        const char* name;
        bool allowed;
    } cases[] = {
        {AgentMode::build, "read_page", false},
        {AgentMode::auto_, "list_folder", false},
        {AgentMode::build, "read_file", true},
        {AgentMode::build, "mcp__anything__x", true},  // every connector tool on the code side
        {AgentMode::build, "no_such_tool", true},
        {AgentMode::chat, "read_page", true},
        {AgentMode::chat, "generate_image", true},
        {AgentMode::chat, "research_plan", true},
        {AgentMode::chat, "write_file", false},
        {AgentMode::chat, "run_command", false},
        {AgentMode::chat, "Remember", false},  // exact comparison
        {AgentMode::chat, "mcp_", false},
        {AgentMode::chat, "mcp__", false},
        {AgentMode::chat, "mcp__notes__search", true},   // the connector module lets it through
        {AgentMode::chat, "mcp__notes__write", false},   // it does not
        {AgentMode::chat, "mcp__solo", true},
    };
    for (const auto& k : cases)
        EXPECT_EQ(tool_filtered_for_chat(k.mode, k.name, c), k.allowed)
            << agent_mode_name(k.mode) << " " << k.name;
}

TEST(ToolFilteredForChat, WithoutConnectorLookupsNoConnectorToolIsLive) {
    EXPECT_FALSE(tool_filtered_for_chat(AgentMode::chat, "mcp__notes__search", {}));
    EXPECT_TRUE(tool_filtered_for_chat(AgentMode::chat, "web_search", {}));
}

TEST(IsStateChangingTool, ReadOnlyModesOnly) {
    const FakeConnectors f = sample_connectors();
    const ConnectorLookups c = f.lookups();
    for (AgentMode mode : {AgentMode::plan, AgentMode::ask}) {
        for (const char* reading : {"use_skill", "update_plan", "knowledge_graph", "grep", "browser_read", "task", "load_tools"})
            EXPECT_FALSE(is_state_changing_tool(mode, reading, c)) << reading;
        for (const char* changing : {"write_file", "research_plan", "run_command", "no_such_tool", "Read_file"})
            EXPECT_TRUE(is_state_changing_tool(mode, changing, c)) << changing;
        EXPECT_FALSE(is_state_changing_tool(mode, "mcp__notes__search", c));
        EXPECT_TRUE(is_state_changing_tool(mode, "mcp__notes__write", c));
        EXPECT_TRUE(is_state_changing_tool(mode, "mcp__notes__search", {}));  // nothing known: may change
    }
    for (AgentMode mode : {AgentMode::auto_, AgentMode::build, AgentMode::chat, AgentMode::motion})
        for (const char* name : {"write_file", "run_command", "mcp__notes__write"})
            EXPECT_FALSE(is_state_changing_tool(mode, name, c)) << name;
}

}  // namespace
}  // namespace brind::agent
