#include "agent/step/tool_groups.hpp"

#include <gtest/gtest.h>

namespace brind::agent {
namespace {

using nlohmann::json;

json grouped_tool(const std::string& name, const std::string& description = "does things") {
    return {{"type", "function"},
            {"function", {{"name", name}, {"description", description}, {"parameters", {{"type", "object"}}}}}};
}

std::vector<std::string> listed_names(const json& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t["function"]["name"].get<std::string>());
    return out;
}

json load_tools_of(const json& list) {
    for (const auto& t : list)
        if (t["function"]["name"] == "load_tools") return t;
    return nullptr;
}

const json k_sample = json::array({grouped_tool("read_file"), grouped_tool("browser_open"), grouped_tool("browser_click"),
                                   grouped_tool("mcp__notes__search", "[Notes connector] Search the notes")});

TEST(ToolsInView, HoldsBackGroupsNotLoaded) {
    LoadedToolGroups groups(true);
    const json view = tools_in_view(k_sample, groups);
    EXPECT_EQ(listed_names(view), (std::vector<std::string>{"read_file", "load_tools"}));
    const json expected = json::parse(R"({"type":"function","function":{"name":"load_tools",
      "description":"Some tools are kept out of view to leave room for the conversation: browser (2 tools: open a page in the preview browser, click, type, read it, screenshot it); connectors (1 tools from the user's connected apps: Notes). Before you need one, call this with its group; the group's tools are yours from your next step on.",
      "parameters":{"type":"object","properties":{"groups":{"type":"array","items":{"type":"string","enum":["browser","connectors"]}}},"required":["groups"]}}})");
    EXPECT_EQ(view.back(), expected);
    EXPECT_EQ(k_sample.size(), 4u);  // the input is left alone
}

TEST(ToolsInView, LoadedGroupsStayInPlace) {
    LoadedToolGroups groups(true);
    mark_tool_group_loaded(groups, "browser_open");
    const json view = tools_in_view(k_sample, groups);
    EXPECT_EQ(listed_names(view), (std::vector<std::string>{"read_file", "browser_open", "browser_click", "load_tools"}));
    EXPECT_EQ(load_tools_of(view)["function"]["parameters"]["properties"]["groups"]["items"]["enum"],
              json::array({"connectors"}));

    mark_tool_group_loaded(groups, "mcp__x__y");
    EXPECT_EQ(tools_in_view(k_sample, groups), k_sample);
}

TEST(ToolsInView, UnchangedWithoutGroupingOrGroupedTools) {
    EXPECT_EQ(tools_in_view(k_sample, LoadedToolGroups(false)), k_sample);
    const json plain = json::array({grouped_tool("read_file"), grouped_tool("browser"), grouped_tool("mcp_x"), json{{"type", "function"}},
                                    json{{"function", {{"name", 7}}}}});
    EXPECT_EQ(tools_in_view(plain, LoadedToolGroups(true)), plain);
    EXPECT_EQ(tools_in_view(json("not a list"), LoadedToolGroups(true)), json("not a list"));
}

TEST(ToolsInView, ConnectorNames) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> tools;
        std::string line;
    } cases[] = {
        {{{"mcp__a__1", "[Alpha connector] x"}, {"mcp__a__2", "[Alpha connector] y"}, {"mcp__b__1", "[Beta connector] z"}},
         "connectors (3 tools from the user's connected apps: Alpha, Beta)"},
        {{{"mcp__a__1", "[Alpha connector] x"}, {"mcp__b__1", "[Beta connector] z"}, {"mcp__a__2", "[Alpha connector] y"}},
         "connectors (3 tools from the user's connected apps: Alpha, Beta, Alpha)"},
        {{{"mcp__a__1", "plain text"}}, "connectors (1 tools from the user's connected apps: )"},
        {{{"mcp__a__1", "[No closing mark"}}, "connectors (1 tools from the user's connected apps: No closing mark)"},
    };
    for (const auto& c : cases) {
        json list = json::array();
        for (const auto& [n, d] : c.tools) list.push_back(grouped_tool(n, d));
        const std::string description = load_tools_of(tools_in_view(list, LoadedToolGroups(true)))["function"]["description"];
        EXPECT_NE(description.find(": " + c.line + ". Before"), std::string::npos) << description;
    }
}

TEST(LoadToolGroups, NamesTrimmedAndCaseBlind) {
    LoadedToolGroups groups(true);
    const auto first = load_tool_groups(groups, json{{"groups", json::array({"browser ", 3, "CONNECTORS", "other"})}});
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.summary, "Loaded more tools");
    EXPECT_EQ(first.content, "Loaded: browser, connectors. Those tools are yours from your next step on.");
    EXPECT_EQ(first.detail, std::nullopt);
    const std::string nothing = "Nothing new to load: every group you named is already in view.";
    EXPECT_EQ(load_tool_groups(groups, json{{"groups", json::array({"browser"})}}).content, nothing);
    LoadedToolGroups fresh(true);
    for (const json& args : {json::object(), json{{"groups", "browser"}}, json(nullptr)})
        EXPECT_EQ(load_tool_groups(fresh, args).content, nothing) << args;
    EXPECT_TRUE(fresh.names.empty());
}

}  // namespace
}  // namespace brind::agent
