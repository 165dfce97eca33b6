// Running the project's app on a phone from the code side of the real page with the real
// program: the control shows only for an Expo app, starts the project's own (stand-in) Expo
// tools on the local network, shows their cleaned lines, the phone's address and the end,
// stops them, and the program's exit takes a running server's group along.
#include "app/page_helpers.hpp"
#include "app/page_session.hpp"
#include "pane/expo_stand_in.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace brind::page_testing;
namespace fs = std::filesystem;
using brind::testing::expo_runs_in;
using brind::testing::install_expo_stand_in;
using brind::testing::live_members_of_group;

namespace {

const std::string k_panel = "document.querySelector('#view-code .phone-preview')";
const std::string k_button = "document.querySelector('#view-code [data-action=phone-preview]')";

std::string shown_text(WebDriver& wd, const std::string& selector) {
    const json t = js(wd, "const n = document.querySelector(arguments[0]); return n ? n.textContent : null;", {selector});
    return t.is_string() ? t.get<std::string>() : "";
}

}  // namespace

TEST(PageExpo, TheControlRunsTheProjectsServerAndFollowsItsEvents) {
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir("brind-page-expo");
    const fs::path app = dir.path() / "app", plain = dir.path() / "plain";
    fs::create_directories(plain);
    fs::create_directories(app);
    write_file(app / "package.json", R"({"dependencies":{"expo":"56.0.23"}})");
    write_file(plain / "package.json", R"({"dependencies":{"react":"19.2.3"}})");
    install_expo_stand_in(app, {{"stdout", {"\x1b[32mMetro ready\x1b[0m", "\x1b[1mMetro waiting on\x1b[22m exp://192.168.7.7:8081"}},
                                {"exit_code", 4}});
    WireServer model;
    model.on_request([](const WireRequest&) { return not_here(); });
    WebDriver wd;
    ASSERT_NO_FATAL_FAILURE(open_page(wd, dir, model));

    // Not an Expo app: no control.
    ASSERT_TRUE(open_code_project(wd, plain).is_string());
    ASSERT_TRUE(wait_js(wd, k_button + " !== null"));
    EXPECT_EQ(js(wd, "return " + k_button + ".hidden;"), true);

    ASSERT_TRUE(open_code_project(wd, app).is_string());
    ASSERT_TRUE(wait_js(wd, "!" + k_button + ".hidden")) << wd.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        import('./chat/sessions.js').then((m) => window.__brind.invoke('expo_detect', { path: m.sides.get('code').project }))
            .then((v) => done(JSON.stringify(v)), (e) => done('refused: ' + String(e)));
    )JS", json::array());
    js(wd, "return " + k_button + ".click();");
    ASSERT_TRUE(wait_js(wd, "!" + k_panel + ".hidden"));
    const std::string panel_text = shown_text(wd, "#view-code .phone-preview");
    EXPECT_NE(panel_text.find("to phones and other devices on this network"), std::string::npos) << panel_text;
    EXPECT_NE(panel_text.find("to the internet through a tunnel"), std::string::npos) << panel_text;
    expect_accessible(wd, "#view-code .phone-preview");

    // Local network, the first choice: the lines arrive clean, then the address, then the end.
    js(wd, "document.querySelector('#view-code [data-action=phone-start]').click();");
    ASSERT_TRUE(wait_js(wd, k_panel + ".querySelector('.phone-status').textContent === 'Stopped (exit code 4)'"))
        << shown_text(wd, "#view-code .phone-preview");
    EXPECT_EQ(shown_text(wd, "#view-code .phone-log"), "Metro ready\nMetro waiting on exp://192.168.7.7:8081");
    EXPECT_EQ(shown_text(wd, "#view-code .phone-address"), "exp://192.168.7.7:8081");
    EXPECT_EQ(expo_runs_in(app).at(0)["argv"], json({"start", "--lan", "--port", "8081"}));
    EXPECT_EQ(js(wd, "return document.querySelector('#view-code [data-action=phone-start]').hidden;"), false);

    { Screenshot panel{wd, "phone_preview"}; }

    // A server that keeps running, stopped from the control.
    install_expo_stand_in(app, {{"stdout", {"second run up"}}});
    js(wd, "document.querySelector('#view-code [data-action=phone-start]').click();");
    ASSERT_TRUE(wait_js(wd, k_panel + ".querySelector('.phone-log').textContent === 'second run up'"));
    ASSERT_TRUE(wait_js(wd, "!document.querySelector('#view-code [data-action=phone-stop]').hidden"));
    EXPECT_EQ(js(wd, "return " + k_panel + ".querySelector('.phone-address-row').hidden;"), true);
    const pid_t second = expo_runs_in(app).at(1)["pgid"].get<pid_t>();
    js(wd, "document.querySelector('#view-code [data-action=phone-stop]').click();");
    ASSERT_TRUE(wait_js(wd, k_panel + ".querySelector('.phone-status').textContent === 'Stopped'"));
    EXPECT_EQ(live_members_of_group(second), 0);
    const json status = wd.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        window.__brind.invoke('expo_status').then(done, (e) => done(String(e)));
    )JS", json::array());
    EXPECT_EQ(status["running"], false) << status;

    // A running server ends with the program, its whole group with it.
    install_expo_stand_in(app, {{"stdout", {"third run up"}}, {"grandchild", "hold"}});
    js(wd, "document.querySelector('#view-code [data-action=phone-start]').click();");
    ASSERT_TRUE(wait_js(wd, k_panel + ".querySelector('.phone-log').textContent === 'third run up'"));
    const pid_t third = expo_runs_in(app).at(2)["pgid"].get<pid_t>();
    ASSERT_TRUE(WebDriver::wait_until([&] { return live_members_of_group(third) >= 2; }));

    // While a server runs the control stays, whatever project is open, so it can be stopped.
    ASSERT_TRUE(open_code_project(wd, plain).is_string());
    EXPECT_EQ(js(wd, "return " + k_button + ".hidden;"), false);
    wd.execute_sync("window.__brind.invoke('plugin:process|exit', { code: 0 }); return true;");
    EXPECT_TRUE(WebDriver::wait_until([&] { return live_members_of_group(third) == 0; }));
}
