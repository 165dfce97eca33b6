// End to end: WebKitWebDriver starts the real program for automation, and the real page
// invokes commands through the real command channel.
#include "fixtures/webdriver.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

TEST(EndToEnd, PageInvokesCommandsOfTheRealProgram) {
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    brind::testing::WebDriver wd;
    ASSERT_NO_FATAL_FAILURE(wd.start(BRIND_EXE));

    EXPECT_EQ(wd.get("/title"), "Brindlemarsh");
    EXPECT_EQ(wd.get("/url"), "brind://app/index.html");
    EXPECT_EQ(wd.invoke("started_in_tray"), (json{{"ok", true}, {"value", false}}));
    EXPECT_EQ(wd.invoke("connectors_cancel_sign_in"), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(wd.invoke("no_such_command"), (json{{"ok", false}, {"error", "Command no_such_command not found"}}));
    EXPECT_EQ(wd.invoke("open_project"),
              (json{{"ok", false},
                    {"error", "invalid args `path` for command `open_project`: command open_project missing required key path"}}));
    EXPECT_EQ(wd.invoke("set_prompt_suggestions", {{"on", "yes"}}),
              (json{{"ok", false},
                    {"error", "invalid args `on` for command `set_prompt_suggestions`: invalid type: string \"yes\", expected a boolean"}}));
    EXPECT_EQ(wd.invoke("plugin:nope|x"), (json{{"ok", false}, {"error", "plugin nope not found"}}));
}

}  // namespace
