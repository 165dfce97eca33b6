#include "mcp/tool_names.hpp"

#include <gtest/gtest.h>

using namespace brind;

TEST(ToolNames, HalvesAreSanitisedPerCharacterAndTheWholeCutTo64) {
    struct Case {
        std::string id, tool, name;
    } cases[] = {
        {"my.server", "search.pages", "mcp__my_server__search_pages"},
        {"a-b_C9", "caf\u00e9 \U0001F600", "mcp__a-b_C9__caf___"},  // one "_" per character, not per byte
        {"x", "\xff\xfe" "a", "mcp__x____a"},                      // each invalid byte is one character
        {"id", std::string(70, 't'), "mcp__id__" + std::string(55, 't')},
    };
    for (const auto& c : cases) {
        mcp::GivenToolNames given;
        EXPECT_EQ(mcp::connector_tool_name(c.id, c.tool, given), c.name) << c.tool;
    }
}

TEST(ToolNames, NamesThatComeOutAlikeGetSuffixesWithinTheCap) {
    mcp::GivenToolNames given;
    EXPECT_EQ(mcp::connector_tool_name("s", "a.b", given), "mcp__s__a_b");
    EXPECT_EQ(mcp::connector_tool_name("s", "a_b", given), "mcp__s__a_b_2");
    EXPECT_EQ(mcp::connector_tool_name("s", "a b", given), "mcp__s__a_b_3");

    const std::string long_tool(80, 'x');
    const std::string cut = "mcp__s__" + std::string(56, 'x');
    EXPECT_EQ(mcp::connector_tool_name("s", long_tool, given), cut);
    EXPECT_EQ(mcp::connector_tool_name("s", long_tool + "y", given), cut.substr(0, 62) + "_2");
    for (int n = 3; n <= 10; ++n) (void)mcp::connector_tool_name("s", long_tool, given);
    const auto tenth_after = mcp::connector_tool_name("s", long_tool, given);
    EXPECT_EQ(tenth_after, cut.substr(0, 61) + "_11");
    EXPECT_EQ(tenth_after.size(), mcp::k_max_tool_name_chars);

    // Names are only told apart within one connector's listing.
    mcp::GivenToolNames other;
    EXPECT_EQ(mcp::connector_tool_name("t", "a.b", other), "mcp__t__a_b");
}
