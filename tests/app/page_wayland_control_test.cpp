// Full power on a Wayland desktop, in the real program told it runs on Wayland with the
// stand-in portal on a session bus of the test's own. This build cannot picture a Wayland
// desktop, so the card's switch answers that at once, without asking the desktop anything;
// the Settings screen shows the same note with the desktop's sign, and the turn is offered no
// desktop tool.
#include "app/page_helpers.hpp"
#include "app/page_session.hpp"
#include "app/private_bus.hpp"
#include "desktop/control/full_control.hpp"
#include "desktop/display/wayland_control.hpp"
#include "fixtures/scoped_env.hpp"
#include "portal/remote_control.hpp"
#include "portal/stand_in.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace brind::page_testing;

namespace {

const std::string k_wc_card = "document.querySelector('#view-code .full-power')";
const std::string k_wc_card_open = "(" + k_wc_card + " && !" + k_wc_card + ".hidden)";
const std::string k_wc_error = k_wc_card + ".querySelector('.full-power-error').textContent";

}  // namespace

TEST(PageWaylandControl, WithoutWaylandCaptureTheSwitchSaysSoAndAsksNothing) {
    // Its own program: it runs as on Wayland, on a session bus of the test's own.
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir("brind-page-wayland");
    PrivateBus bus(dir.path());
    ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";
    brind::testing::ScopedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    std::string failure;
    auto stand_in = portal_test::StandIn::start(failure);
    if (!stand_in) GTEST_SKIP() << failure;

    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Working "}, /*stall_after=*/true); });
    WebDriver wd;
    ASSERT_NO_FATAL_FAILURE(wd.start(make_launcher(dir, model.base_url("/v1"),
                                                   {.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                                            {"XDG_SESSION_TYPE", "wayland"},
                                                            {"GDK_BACKEND", "x11"}}})));
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .composer-input') && " + k_started));
    Screenshot shot{wd, "wayland_full_power"};
    const std::filesystem::path project = dir.path() / "project";
    std::filesystem::create_directories(project);
    ASSERT_TRUE(open_code_project(wd, project).is_string());
    type_and_send(wd, "Use the desktop mail program", "code");
    ASSERT_TRUE(wait_js(wd, "[...document.querySelectorAll('#view-code .reply-text')].some((p) => p.textContent.startsWith('Working'))"));
    const json code_session = js(wd, "return document.querySelector('#view-code .chat-host').dataset.session;");
    ASSERT_TRUE(code_session.is_string());
    emit_backend_event(wd, code_session.get<std::string>(),
                       brind::agent::AgentEvent::ToolCall{"fp-1", "request_full_power", json{{"reason", "mail"}}, 0, std::nullopt});
    ASSERT_TRUE(wait_js(wd, k_wc_card_open));

    const auto requests = model.requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& t : requests.back().json().value("tools", json::array()))
        EXPECT_FALSE(t["function"].value("name", "").starts_with("desktop_")) << t.dump();

    const std::string note(brind::desktop::k_wayland_capture_note);
    js(wd, k_wc_card + ".querySelector('[data-action=full-power-enable]').click();");
    ASSERT_TRUE(WebDriver::wait_until([&] { return js(wd, "return " + k_wc_error + ";") != ""; }, std::chrono::seconds(60)));
    EXPECT_EQ(js(wd, "return " + k_wc_error + ";"), note);
    EXPECT_EQ(js(wd, "return " + k_wc_card_open + ";"), true);
    EXPECT_TRUE(stand_in->calls_of("CreateSession").empty());
    EXPECT_TRUE(stand_in->calls_of("Start").empty());

    js(wd, "document.getElementById('tab-settings').click(); document.getElementById('settings-nav-computer').click();");
    ASSERT_TRUE(wait_js(wd, "document.getElementById('full-control-missing') && "
                            "document.getElementById('full-control-missing').textContent !== ''"));
    EXPECT_EQ(js(wd, "return document.getElementById('full-control-missing').textContent;"), note);
    EXPECT_EQ(js(wd, "return document.getElementById('full-control-sign').textContent;"),
              std::string(brind::desktop::k_remote_control_sign));
    EXPECT_EQ(js(wd, "return document.getElementById('full-control-stop').textContent;"),
              "While it is on, Shift+Esc stops the AI at once.");
    EXPECT_EQ(js(wd, "return document.getElementById('full-control').checked;"), false);
    js(wd, "document.getElementById('full-control').click();");
    ASSERT_TRUE(wait_js(wd, "document.getElementById('full-control-error').textContent !== '' && "
                            "!document.getElementById('full-control').disabled"));
    EXPECT_EQ(js(wd, "return document.getElementById('full-control-error').textContent;"), note);
    EXPECT_EQ(js(wd, "return document.getElementById('full-control').checked;"), false);
    EXPECT_EQ(wd.invoke("get_settings")["value"].value("fullControl", true), false);
    model.release();
}
