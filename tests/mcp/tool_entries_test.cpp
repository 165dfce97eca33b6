#include "mcp/live_servers.hpp"

#include <gtest/gtest.h>

using namespace brind;
using nlohmann::json;

namespace {

mcp::Connector connector(std::string catalog) {
    mcp::Connector c;
    c.id = "my.server";
    c.name = "Mine";
    c.catalog = std::move(catalog);
    c.kind = "stdio";
    c.enabled = true;
    return c;
}

std::vector<std::string> server_names(const std::vector<mcp::McpToolEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.server_name);
    return out;
}

}  // namespace

TEST(ToolEntries, EntriesAreBuiltFromWhatTheServerListed) {
    const json tools = json::parse(R"([
        {"name": "search.pages", "description": "finds", "inputSchema": {"type": "object", "required": ["q"]},
         "annotations": {"readOnlyHint": true}},
        {"name": "search_pages", "inputSchema": "not a schema", "annotations": {"readOnlyHint": "yes"}},
        {"description": "no name"}, {"name": 7}, "plain",
        {"name": "long"}
    ])");
    json with_long = tools;
    with_long[5]["description"] = std::string(1000, 'd');
    const auto entries = mcp::connector_tool_entries(connector("notion"), with_long);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "mcp__my_server__search_pages");
    EXPECT_EQ(entries[0].server_name, "search.pages");
    EXPECT_EQ(entries[0].description, "finds");
    EXPECT_EQ(entries[0].input_schema, json::parse(R"({"type": "object", "required": ["q"]})"));
    EXPECT_TRUE(entries[0].read_only);
    EXPECT_TRUE(entries[0].declared_read_only);
    EXPECT_EQ(entries[1].name, "mcp__my_server__search_pages_2");
    EXPECT_EQ(entries[1].input_schema, json::parse(R"({"type": "object", "properties": {}})"));
    EXPECT_FALSE(entries[1].declared_read_only);
    EXPECT_EQ(entries[2].description, std::string(900, 'd'));

    // A connector the user typed in is never trusted to be read-only.
    const auto custom = mcp::connector_tool_entries(connector("custom-url"), tools);
    EXPECT_TRUE(custom[0].declared_read_only);
    EXPECT_FALSE(custom[0].read_only);
    EXPECT_TRUE(mcp::connector_tool_entries(connector("notion"), json::object()).empty());
}

TEST(ToolEntries, CatalogueFiltersDropTools) {
    const json tools = json::parse(R"([{"name": "open_binary"}, {"name": "confirm_cost"}, {"name": "create_project"},
        {"name": "create_branch"}, {"name": "list_tables"}, {"name": "xrefs"}])");
    struct Case {
        std::string catalog;
        std::vector<std::string> kept;
    } cases[] = {
        {"rea", {"open_binary", "xrefs"}},
        {"supabase", {"open_binary", "list_tables", "xrefs"}},
        {"github", {"open_binary", "confirm_cost", "create_project", "create_branch", "list_tables", "xrefs"}},
    };
    for (const auto& c : cases) EXPECT_EQ(server_names(mcp::connector_tool_entries(connector(c.catalog), tools)), c.kept);
}
