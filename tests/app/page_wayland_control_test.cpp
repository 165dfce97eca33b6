// The full-power card on a Wayland desktop: the real program, told it runs on Wayland, sets up
// remote control through the stand-in portal on a session bus of the test's own. A declined
// question leaves its text on the card, which stays; a granted one closes the card and the
// full-control status says ready.
#include "app/page_helpers.hpp"
#include "app/page_session.hpp"
#include "app/private_bus.hpp"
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

TEST(PageWaylandControl, ADeclinedQuestionStaysOnTheCardAndAGrantClosesIt) {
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

    // The desktop's remote-control question is declined.
    stand_in->script(std::string(brind::portal::k_remote_desktop_interface) + ".CreateSession", {{"code", 1}});
    js(wd, k_wc_card + ".querySelector('[data-action=full-power-enable]').click();");
    ASSERT_TRUE(WebDriver::wait_until([&] { return js(wd, "return " + k_wc_error + ";") != ""; }, std::chrono::seconds(60)));
    EXPECT_EQ(js(wd, "return " + k_wc_error + ";"), std::string(brind::portal::k_remote_declined_text));
    EXPECT_EQ(js(wd, "return " + k_wc_card_open + ";"), true);

    // Asked again, the desktop grants it: the card closes and control is ready.
    js(wd, k_wc_card + ".querySelector('[data-action=full-power-enable]').click();");
    ASSERT_TRUE(WebDriver::wait_until([&] { return js(wd, "return !" + k_wc_card_open + ";") == true; }, std::chrono::seconds(60)))
        << js(wd, "return " + k_wc_error + ";").dump();
    const json status = wd.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        import('./shared/bridge.js').then((m) => m.invoke('full_control_status', {})).then(done, (e) => done(String(e)));
    )JS");
    EXPECT_EQ(status.value("ready", false), true) << status.dump();
    EXPECT_EQ(status.value("stopKey", ""), "Shift+Escape") << status.dump();
    EXPECT_EQ(stand_in->calls_of("Start").size(), 1u);
    model.release();
}
