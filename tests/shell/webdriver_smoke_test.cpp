// Automation end to end: WebKitWebDriver starts a small program built on the shell with
// --automation, is handed window "main"'s web view, and runs scripts in the real page.
#include "fixtures/webdriver.hpp"

#include <gtest/gtest.h>

using nlohmann::json;

TEST(ShellWebDriver, DriverRunsScriptsInThePageOfAnAutomatedShell) {
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    brind::testing::WebDriver wd;
    ASSERT_NO_FATAL_FAILURE(wd.start(BRIND_SHELL_TEST_APP));

    EXPECT_EQ(wd.invoke("ping"), (json{{"ok", true}, {"value", "pong"}}));
    EXPECT_EQ(wd.invoke("nope"), (json{{"ok", false}, {"error", "Command nope not found"}}));
    EXPECT_EQ(wd.get("/title"), "Brindlemarsh");
    EXPECT_EQ(wd.get("/url"), "brind://app/index.html");
}
