#include "agent/tool_filters.hpp"

#include <map>

#include <gtest/gtest.h>

namespace brind::agent {
namespace {

// Connectors as a test sets them up: which tools are running (with their hints), the list
// of connectors, and which catalogues allow a tool in chat (read-only tools only here).
struct FakeConnectors {
    std::map<std::string, ConnectorToolHints, std::less<>> live;
    std::vector<ConnectorEntry> entries;

    ConnectorLookups lookups() const {
        ConnectorLookups c;
        c.find_live_tool = [this](std::string_view name) -> std::optional<ConnectorToolHints> {
            auto it = live.find(name);
            if (it == live.end()) return std::nullopt;
            return it->second;
        };
        c.load_connectors = [this] { return entries; };
        c.allowed_in_chat = [](std::string_view catalog, const ConnectorToolHints& h) {
            return catalog == "notes" && h.read_only;
        };
        c.tool_is_read_only = [this](std::string_view name) {
            auto it = live.find(name);
            return it != live.end() && it->second.read_only;
        };
        return c;
    }
};

FakeConnectors sample_connectors() {
    FakeConnectors f;
    f.live = {{"mcp__notes__search", {true, true}},
              {"mcp__notes__write", {false, false}},
              {"mcp__off__search", {true, true}},
              {"mcp__solo", {true, true}}};
    f.entries = {{"notes", "notes", true}, {"off", "notes", false}, {"solo", "notes", true}};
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
        {AgentMode::chat, "mcp__notes__search", true},   // running, enabled, allowed
        {AgentMode::chat, "mcp__notes__write", false},   // its catalogue does not allow it
        {AgentMode::chat, "mcp__notes__gone", false},    // not running
        {AgentMode::chat, "mcp__off__search", false},    // running, but switched off
        {AgentMode::chat, "mcp__solo", true},            // no further "__": the rest is the id
    };
    for (const auto& k : cases)
        EXPECT_EQ(tool_filtered_for_chat(k.mode, k.name, c), k.allowed)
            << agent_mode_name(k.mode) << " " << k.name;
}

TEST(ToolFilteredForChat, ConnectorMissingFromTheListIsRefused) {
    FakeConnectors f = sample_connectors();
    f.entries.erase(f.entries.begin());
    EXPECT_FALSE(tool_filtered_for_chat(AgentMode::chat, "mcp__notes__search", f.lookups()));
}

TEST(ToolFilteredForChat, WithoutConnectorLookupsNoConnectorToolIsLive) {
    EXPECT_FALSE(tool_filtered_for_chat(AgentMode::chat, "mcp__notes__search", {}));
    EXPECT_TRUE(tool_filtered_for_chat(AgentMode::chat, "web_search", {}));
}

TEST(IsStateChangingTool, ReadOnlyModesOnly) {
    const FakeConnectors f = sample_connectors();
    const ConnectorLookups c = f.lookups();
    for (AgentMode mode : {AgentMode::plan, AgentMode::ask}) {
        for (const char* reading : {"use_skill", "update_plan", "knowledge_graph", "grep", "browser_read", "task"})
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
