// The computer-use overlay's state and polls, the screen outline, the desktop context and the
// engagement's refusals, against Xvfb (and xtrace where what was not sent matters).

#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "desktop/control/desktop_commands.hpp"
#include "desktop/tools/desktop_context.hpp"
#include "desktop/control/engagement.hpp"
#include "desktop/control/input_watch.hpp"
#include "desktop/control/overlay.hpp"
#include "fixtures/command_call.hpp"
#include "tools/call/tool_context.hpp"
#include "desktop/x_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace desk = brind::desktop;
using brind::testing::UseDisplay;
using brind::testing::XServer;
using brind::testing::XTrace;

class OverlayState : public ::testing::Test {
protected:
    void SetUp() override {
        desk::detail::reset_overlay_for_tests();
        brind::tools::computer_use_active = false;
    }
    void TearDown() override {
        desk::detail::reset_overlay_for_tests();
        brind::tools::computer_use_active = false;
    }
};

TEST_F(OverlayState, PointerAndScreensAreRelativeToTheOverlayOnceItIsPlaced) {
    XServer server(brind::testing::k_no_wm, {}, "3200x1080x24");
    ASSERT_TRUE(server.ready(false));
    UseDisplay use(server.display());
    brind::testing::x_tool(server.display(), {"xdotool", "mousemove", "300", "200"});
    desk::DesktopEnv env;
    // Never placed: plain desk pixels, origin (0, 0); no click yet.
    EXPECT_EQ(desk::cu_cursor().dump(),
              R"({"engaged":false,"x":300.0,"y":200.0,"clicks":0,"clickX":0.0,"clickY":0.0,"quiet":false})");
    EXPECT_EQ(desk::cu_screens(env).dump(),
              R"J({"screens":[{"label":"Screen 1 (screen)","x":0,"y":0,"width":3200,"height":1080,"primary":false}],"unit":"physical"})J");
    // Placed at (100, 50): everything moves by the corner, the click too.
    desk::place_overlay_window(env, desk::ScreenRect{100, 50, 3100, 1030});
    const std::uint64_t clicks_before = desk::agent_clicks.load();
    desk::record_click(400, 250);
    auto cursor = desk::cu_cursor();
    EXPECT_EQ(cursor["x"], 200.0);
    EXPECT_EQ(cursor["y"], 150.0);
    EXPECT_EQ(cursor["clicks"], clicks_before + 1);
    EXPECT_EQ(cursor["clickX"], 300.0);
    EXPECT_EQ(cursor["clickY"], 200.0);
    auto screens = desk::cu_screens(env);
    EXPECT_EQ(screens["screens"][0]["x"], -100);
    EXPECT_EQ(screens["screens"][0]["y"], -50);
    // The outline of all screens, cached until refreshed.
    EXPECT_EQ(desk::all_screens_rect(env), (desk::ScreenRect{0, 0, 3200, 1080}));
    EXPECT_EQ(desk::refresh_screens_rect(env), (desk::ScreenRect{0, 0, 3200, 1080}));
}

TEST_F(OverlayState, WithoutMonitorsTheOutlineIsTheFallbackAndTheListIsEmpty) {
    UseDisplay none(":999");
    desk::DesktopEnv env;
    EXPECT_EQ(desk::compute_all_screens_rect(env), desk::k_fallback_screens_rect);
    EXPECT_EQ(desk::cu_screens(env).dump(), R"({"screens":[],"unit":"physical"})");
    // The context never fails: every missing piece has its fallback.
    EXPECT_EQ(desk::desktop_context(env).dump(), R"J({"active":"(nothing)","activeScreen":null,"pointerScreen":null})J");
}

TEST(ScreenForPoint, EdgesGapsAndThePrimaryFallback) {
    const std::vector<desk::ScreenInfo> screens = {
        {1, "Screen 1", 1, 1.0, 0, 0, 1920, 1080, false},
        {2, "Screen 2 (main)", 2, 1.0, 1920, 0, 1280, 1024, true},
    };
    struct Case {
        double x, y;
        std::optional<std::string> screen;
    };
    const Case cases[] = {
        {0, 0, "Screen 1"},          {1919.5, 1079, "Screen 1"},
        {1920, 0, "Screen 2 (main)"},  // the right edge belongs to the next screen
        {2500, 1050, "Screen 2 (main)"},  // a gap below the second screen: the primary one
        {-5, -5, "Screen 2 (main)"},
    };
    for (const Case& c : cases) EXPECT_EQ(desk::screen_for_point(screens, c.x, c.y), c.screen) << c.x << "," << c.y;
    EXPECT_EQ(desk::screen_for_point({screens[0]}, 5000, 0), std::nullopt);
}

TEST(OverlayCommands, TheOverlayWindowAndTheOthersAreKeptApart) {
    auto services = std::make_shared<brind::commands::Services>();
    brind::commands::Dispatcher dispatcher([](std::function<void()> task) { task(); }, services);
    desk::register_desktop_commands(dispatcher);
    const auto from = [&](const std::string& label, const std::string& name) {
        auto reply = brind::testing::call_command(dispatcher, name, nlohmann::json::object(), std::chrono::seconds(60), label);
        return reply.ok ? std::string("ok") : reply.value.get<std::string>();
    };
    for (const char* name : {"cu_cursor", "cu_screens", "cu_ready", "cu_quiet", "cu_stop"}) {
        EXPECT_EQ(from("main", name), brind::commands::k_overlay_only_text) << name;
        EXPECT_EQ(from("cu-overlay", name), "ok") << name;
    }
    EXPECT_EQ(from("cu-overlay", "full_control_status"), brind::commands::k_not_for_overlay_text);
    // The Stop window may only stop.
    EXPECT_EQ(from("cu-stop", "cu_stop"), "ok");
    for (const char* name : {"cu_cursor", "cu_stop_area", "stop_agent", "full_control_disable"})
        EXPECT_EQ(from("cu-stop", name), brind::commands::k_not_for_overlay_text) << name;
    EXPECT_EQ(from("cu-overlay", "screen_sources"), brind::commands::k_not_for_overlay_text);
    // stop_agent is let through to its owner (here unregistered, so its own "not available").
    EXPECT_NE(from("cu-overlay", "stop_agent"), brind::commands::k_not_for_overlay_text);
    desk::detail::reset_overlay_for_tests();
}

TEST(Engagement, NoInputWithoutTheEscapeWatch) {
    XServer server(brind::testing::k_no_wm);
    ASSERT_TRUE(server.ready(false));
    XTrace trace(server.display());
    ASSERT_TRUE(trace.ready());
    UseDisplay use(trace.display());
    desk::reset_input_watch_for_tests();
    desk::DesktopEnv env;  // no watch starter: the watch never leaves "not started"
    auto engaged = desk::engage_computer_use(env);
    ASSERT_FALSE(engaged);
    EXPECT_EQ(engaged.error().message(), desk::k_escape_watch_missing_text);
    EXPECT_TRUE(brind::tools::computer_use_active.load());
    desk::restore_after_computer_use(env);
    EXPECT_FALSE(brind::tools::computer_use_active.load());
    brind::testing::RawX raw(trace.display());
    raw.sync();
    EXPECT_EQ(trace.fake_inputs(), 0u);
    desk::reset_input_watch_for_tests();
    desk::detail::reset_overlay_for_tests();
}

// The watch ran and ended (its display went away): the engagement refuses with the watch's
// text, and nothing reaches the desktop.
TEST(Engagement, NoInputOnceTheEscapeWatchHasEnded) {
    XServer desk_server(brind::testing::k_no_wm);
    XServer watch_server(brind::testing::k_no_wm);
    ASSERT_TRUE(desk_server.ready(false) && watch_server.ready(false));
    XTrace trace(desk_server.display());
    ASSERT_TRUE(trace.ready());
    UseDisplay use(trace.display());
    desk::reset_input_watch_for_tests();
    desk::DesktopEnv env;
    std::thread watch([&] { desk::watch_escape_on_x11(env, {.display = watch_server.display()}, [] {}); });
    ASSERT_TRUE(brind::testing::eventually(
        [] { return desk::input_watch_status().phase == desk::InputWatchPhase::watching; }));
    watch_server.kill_server();
    watch.join();
    ASSERT_EQ(desk::input_watch_status().phase, desk::InputWatchPhase::ended);
    auto engaged = desk::engage_computer_use(env);
    ASSERT_FALSE(engaged);
    EXPECT_EQ(engaged.error().message(), desk::k_escape_watch_missing_text);
    desk::restore_after_computer_use(env);
    brind::testing::RawX raw(trace.display());
    raw.sync();
    EXPECT_EQ(trace.fake_inputs(), 0u);
    desk::reset_input_watch_for_tests();
    desk::detail::reset_overlay_for_tests();
}

}  // namespace

namespace {

std::unique_ptr<brind::process::Child> ov_compositor(const std::string& display) {
    brind::process::SpawnOptions o;
    o.argv = {"xcompmgr"};
    o.env_set = {{"DISPLAY", display}};
    o.out = o.err = brind::process::SpawnOptions::Stdio::null;
    o.kill_on_parent_death = true;
    auto child = brind::process::spawn(std::move(o));
    return child ? std::move(*child) : nullptr;
}

// The compositor test asks the selection of the connection's own screen: on screen 1 of a
// display, a compositor of screen 0 does not count, one of screen 1 does.
TEST(Compositor, TheSelectionOfTheDisplaysOwnScreen) {
    XServer server(brind::testing::k_no_wm, {"-screen", "1", "640x480x24"});
    ASSERT_TRUE(server.ready(false));
    UseDisplay use(server.display() + ".1");
    EXPECT_FALSE(desk::compositor_running());
    auto first = ov_compositor(server.display() + ".0");
    ASSERT_TRUE(first);
    brind::testing::RawX raw(server.display());
    ASSERT_TRUE(brind::testing::eventually([&] {
        auto* r = xcb_get_selection_owner_reply(raw.get(), xcb_get_selection_owner(raw.get(), raw.atom("_NET_WM_CM_S0")), nullptr);
        const bool owned = r && r->owner;
        std::free(r);
        return owned;
    }));
    EXPECT_FALSE(desk::compositor_running());
    auto second = ov_compositor(server.display() + ".1");
    ASSERT_TRUE(second);
    EXPECT_TRUE(brind::testing::eventually([] { return desk::compositor_running(); }));
}

}  // namespace
