// Which calls the step loop keeps out of sight, which screenshots are desktop actions, how
// plan steps compare, and what desktop_screenshot hands to the screenshot tool.
#include "tools/dispatch/tool_screening.hpp"

#include "tools/call/tool_context.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brind::tools {
namespace {

using nlohmann::json;

TEST(ToolCallFilteredOut, SkillCallsOfTheSkillHouseModelAndTheChatSide) {
    const std::string house(k_skill_house_model);
    // Stands in for the step loop's Chat-side filter: a reading tool passes, a writing one not.
    ChatSideToolTest chat_filter = [](std::string_view tool) { return tool == "read_page" || tool == "use_skill"; };
    struct Case {
        std::string model, prompt;
        bool chat_side;
        std::string tool;
        bool filtered;
    };
    const Case cases[] = {
        {house, "  \t/threejs lava lamp", false, "use_skill", false},
        {house, "make a lava lamp", false, "use_skill", true},
        {house, "", false, "save_skill", true},
        {house, "   ", false, "use_skill", true},
        {house, "make a lava lamp", false, "read_file", false},
        // Only that exact id: a longer one, or another model, never.
        {house + "-preview", "make a lava lamp", false, "use_skill", false},
        {"gpt-6-astra", "", false, "save_skill", false},
        // A slash command passes rule one and meets the Chat side's filter next.
        {house, "/x", true, "use_skill", false},
        {house, "plain", true, "use_skill", true},
        {"gpt-6-astra", "", true, "read_page", false},
        {"gpt-6-astra", "", true, "write_file", true},
    };
    for (const auto& c : cases) {
        ScreeningContext ctx{c.model, c.prompt, c.chat_side, chat_filter};
        EXPECT_EQ(tool_call_filtered_out(ctx, c.tool), c.filtered) << c.model << " '" << c.prompt << "' " << c.tool;
    }
    // With no Chat-side filter at hand, the Chat side shows nothing.
    EXPECT_TRUE(tool_call_filtered_out(ScreeningContext{"m", "", true, {}}, "read_page"));
}

TEST(IsDesktopScreenshotCall, OnlyTakeScreenshotAimedAtTheDesktop) {
    computer_use_active = false;
    EXPECT_TRUE(is_desktop_screenshot_call("take_screenshot", json{{"target", "desktop"}}));
    EXPECT_TRUE(is_desktop_screenshot_call("take_screenshot", json{{"target", "screen"}}));
    EXPECT_TRUE(is_desktop_screenshot_call("take_screenshot", json{{"window", "Files"}}));
    EXPECT_FALSE(is_desktop_screenshot_call("take_screenshot", json{{"target", "browser"}}));
    EXPECT_FALSE(is_desktop_screenshot_call("take_screenshot", json::object()));
    EXPECT_FALSE(is_desktop_screenshot_call("browser_screenshot", json{{"target", "desktop"}}));
    // What desktop_screenshot hands on is always a desktop shot.
    EXPECT_TRUE(is_desktop_screenshot_call("take_screenshot", desktop_screenshot_args(json{{"target", "window"}})));
}

TEST(NormalizeStepText, WordsJoinedByOneBlankAndLowerCased) {
    const std::pair<std::string, std::string> cases[] = {
        {"  Write  the\tTests \n", "write the tests"},
        {"\u00c9TAPE\u00a0\u00a0Deux", "\u00e9tape deux"},
        {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // final sigma
        {"", ""},
    };
    for (const auto& [text, normal] : cases) EXPECT_EQ(normalize_step_text(text), normal) << text;
    EXPECT_EQ(normalize_step_text("Run  tests"), normalize_step_text("run tests "));
}

TEST(DesktopScreenshotArgs, AlwaysAimedAtTheScreen) {
    const std::pair<json, json> cases[] = {
        {json::object(), json{{"target", "screen"}}},
        {json(nullptr), json{{"target", "screen"}}},
        {json::array({1}), json{{"target", "screen"}}},
        {json{{"target", "window"}, {"screen", "2"}}, json{{"target", "screen"}, {"screen", "2"}}},
        {json{{"region", {{"x", 1}}}}, json{{"target", "screen"}, {"region", {{"x", 1}}}}},
    };
    for (const auto& [args, aimed] : cases) EXPECT_EQ(desktop_screenshot_args(args), aimed) << args;
}

}  // namespace
}  // namespace brind::tools
