// The connector tools a turn is offered, against live-server records put in the real table
// (no server behind them: definitions and look-ups only read the records).
#include "mcp/connector_tools.hpp"

#include "fixtures/temp_dir.hpp"
#include "mcp/connector_servers.hpp"
#include "mcp/live_servers.hpp"
#include "tools/catalogue/tool_catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace brind;
using nlohmann::json;
using mcp::ConnectorToolScope;

namespace {

mcp::McpToolEntry tool(std::string name, std::string server_name, bool read_only, bool declared) {
    std::string description = "does " + server_name;
    return {std::move(name), std::move(server_name), std::move(description),
            json{{"type", "object"}, {"properties", json::object()}}, read_only, declared};
}

mcp::Connector connector(std::string id, std::string name, std::string catalog, bool enabled = true) {
    mcp::Connector c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.catalog = std::move(catalog);
    c.kind = "stdio";
    c.enabled = enabled;
    return c;
}

class ConnectorTools : public ::testing::Test {
protected:
    void SetUp() override { mcp::stop_all_connector_servers(); }
    void TearDown() override { mcp::stop_all_connector_servers(); }

    void live(const std::string& id, std::vector<mcp::McpToolEntry> tools, std::string_view state = mcp::k_state_connected) {
        auto record = std::make_shared<mcp::LiveServer>(id);
        record->state = state;
        record->tools = std::move(tools);
        mcp::put_live_server(record);
    }
    void file(const std::vector<mcp::Connector>& list) { ASSERT_TRUE(mcp::save_connectors_file(dir_, list)); }

    std::vector<std::string> names(ConnectorToolScope scope) {
        std::vector<std::string> out;
        for (const auto& d : mcp::connector_tool_definitions(dir_, scope)) out.push_back(d["function"]["name"]);
        return out;
    }

    brind::testing::TempDir tmp_;
    mcp::DataDir dir_ = tmp_.path();
};

TEST_F(ConnectorTools, DefinitionsComeInConnectorIdOrderWithTheConnectorNamed) {
    file({connector("zeta", "Zeta", "notion"), connector("alpha", "Alpha Docs", "notion")});
    // Put in the table in another order than the ids: the hash map's order must not leak.
    live("zeta", {tool("mcp__zeta__b", "b", true, true), tool("mcp__zeta__a", "a", true, true)});
    live("alpha", {tool("mcp__alpha__search", "search", true, true)});
    live("orphan", {tool("mcp__orphan__x", "x", true, true)});

    const auto defs = mcp::connector_tool_definitions(dir_, ConnectorToolScope::all);
    ASSERT_EQ(defs.size(), 4u);
    EXPECT_EQ(defs[0], json::parse(R"({"type": "function", "function": {"name": "mcp__alpha__search",
        "description": "[Alpha Docs connector] does search", "parameters": {"type": "object", "properties": {}}}})"));
    EXPECT_EQ(defs[1]["function"]["name"], "mcp__orphan__x");
    // A server with no record in the file is named by its id.
    EXPECT_EQ(defs[1]["function"]["description"], "[orphan connector] does x");
    EXPECT_EQ(defs[2]["function"]["name"], "mcp__zeta__b");  // the server's own order within one server
    EXPECT_EQ(defs[3]["function"]["name"], "mcp__zeta__a");
}

TEST_F(ConnectorTools, EachScopeIsOfferedItsTools) {
    file({connector("n", "Notion", "notion"), connector("u", "Mine", "custom-url"),
          connector("s", "Supabase", "supabase")});
    live("n", {tool("mcp__n__ro", "ro", true, true), tool("mcp__n__rw", "rw", false, false)});
    // A custom connector's read-only marking is its server's word only: never trusted in Plan or Ask.
    live("u", {tool("mcp__u__ro", "ro", false, true)});
    live("s", {tool("mcp__s__ro", "ro", true, true)});
    live("o", {tool("mcp__o__ro", "ro", true, true)});  // no record: not on the Chat side
    live("down", {tool("mcp__down__ro", "ro", true, true)}, mcp::k_state_error);

    EXPECT_EQ(names(ConnectorToolScope::chat), (std::vector<std::string>{"mcp__n__ro", "mcp__u__ro"}));
    EXPECT_EQ(names(ConnectorToolScope::read_only), (std::vector<std::string>{"mcp__n__ro", "mcp__o__ro", "mcp__s__ro"}));
    EXPECT_EQ(names(ConnectorToolScope::all),
              (std::vector<std::string>{"mcp__n__ro", "mcp__n__rw", "mcp__o__ro", "mcp__s__ro", "mcp__u__ro"}));
    EXPECT_EQ(mcp::live_connector_tool_count(dir_, ConnectorToolScope::chat), 2u);

    // A server that is not connected offers nothing but is still found by name.
    auto found = mcp::find_live_mcp_tool("mcp__down__ro");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->server->connector_id, "down");
    EXPECT_EQ(found->entry.server_name, "ro");
    EXPECT_FALSE(mcp::find_live_mcp_tool("mcp__n__RO"));
}

TEST_F(ConnectorTools, NoLiveServersOfferNothing) {
    EXPECT_TRUE(mcp::connector_tool_definitions(dir_, ConnectorToolScope::all).empty());
    EXPECT_EQ(mcp::live_connector_tool_count(dir_, ConnectorToolScope::chat), 0u);
}

TEST(ConnectorChatFilter, CatalogueAndMarkingsDecide) {
    struct Case {
        std::string_view catalog;
        bool read_only, declared, allowed;
    } cases[] = {
        {"notion", true, true, true},       {"notion", false, false, false},  {"context7", true, true, true},
        {"supabase", true, true, false},    {"custom-url", false, true, true}, {"custom-command", false, false, false},
        {"custom", false, true, true},      {"", true, true, false},           {"github", true, true, true},
        {"notion-2", true, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mcp::connector_tool_allowed_in_chat(c.catalog, c.read_only, c.declared), c.allowed) << c.catalog;
}

TEST_F(ConnectorTools, ChatCheckUsesTheStoredIdNotTheSanitisedName) {
    // "my.notes" sanitises to "my_notes": reading the id back from the name finds no record.
    file({connector("my.notes", "Notes", "notion"), connector("off", "Off", "notion", false)});
    live("my.notes", {tool("mcp__my_notes__search", "search", true, true), tool("mcp__my_notes__edit", "edit", false, false)});
    live("off", {tool("mcp__off__search", "search", true, true)});

    EXPECT_TRUE(mcp::connector_tool_usable_in_chat(dir_, "mcp__my_notes__search"));
    EXPECT_FALSE(mcp::connector_tool_usable_in_chat(dir_, "mcp__my_notes__edit"));
    EXPECT_FALSE(mcp::connector_tool_usable_in_chat(dir_, "mcp__off__search"));  // switched off in the file
    EXPECT_FALSE(mcp::connector_tool_usable_in_chat(dir_, "mcp__gone__search"));
    EXPECT_TRUE(mcp::connector_tool_is_read_only("mcp__my_notes__search"));
    EXPECT_FALSE(mcp::connector_tool_is_read_only("mcp__my_notes__edit"));
    EXPECT_FALSE(mcp::connector_tool_is_read_only("mcp__gone__search"));
}

json named(std::string name) { return {{"type", "function"}, {"function", {{"name", std::move(name)}}}}; }
json nameless() { return {{"type", "function"}, {"function", json::object()}}; }

std::vector<std::string> list_names(const json& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t["function"].value("name", "<none>"));
    return out;
}

TEST(ConnectorToolLists, MediaNamesakesDesktopToolsAndStateChangingTools) {
    const json tools = json::array({named("read_file"), named("generate_image"), named("mcp__art__generate_image"),
                                    named("mcp__art__generate_video"), named("desktop_click"), named("desktop"),
                                    nameless(), named("generate_video")});
    const auto media = mcp::media_tool_names(tools);
    EXPECT_EQ(media, (std::vector<std::string>{"generate_image", "generate_video"}));
    const std::vector<std::string> image_only{"generate_image"};
    EXPECT_FALSE(mcp::is_not_media_namesake(image_only, named("mcp__art__generate_image")));
    EXPECT_TRUE(mcp::is_not_media_namesake(image_only, named("mcp__art__generate_video")));
    EXPECT_TRUE(mcp::is_not_media_namesake(image_only, named("generate_image")));  // the built-in one itself
    EXPECT_TRUE(mcp::is_not_media_namesake(image_only, nameless()));

    EXPECT_EQ(list_names(mcp::keep_desktop_tools(tools)), (std::vector<std::string>{"desktop_click"}));
    auto changes = [](std::string_view name) { return name == "generate_image"; };
    EXPECT_EQ(list_names(mcp::drop_state_changing_tools(tools, false, changes)),
              (std::vector<std::string>{"read_file", "mcp__art__generate_image", "mcp__art__generate_video", "desktop",
                                        "<none>", "generate_video"}));
    EXPECT_EQ(mcp::drop_state_changing_tools(tools, true, changes).size(), 7u);
}

TEST(ConnectorToolLists, ChatListIsCatalogueThenOwnThenConnectors) {
    tools::MediaModelSource media;
    const std::vector<std::string> wanted{"web_search", "no_such_tool", "generate_image"};
    const std::vector<json> connectors{named("mcp__n__search")};
    const json out = mcp::chat_tool_schemas(wanted, json::array({named("read_page")}), connectors, media);
    EXPECT_EQ(list_names(out), (std::vector<std::string>{"web_search", "generate_image", "read_page", "mcp__n__search"}));
    EXPECT_EQ(out[0], *tools::find_tool_schema("web_search", media));
}

}  // namespace
