// The stop shortcut on Wayland takes the desktop back at once, against the stand-in portal: the
// portal-change watch hands back when the shortcut is pressed, also while a key call stalls on
// the remote-desktop session, and when the portal leaves the bus.
#include "desktop/control/input_watch.hpp"
#include "desktop/display/wayland_control.hpp"
#include "portal/stand_in.hpp"
#include "portal/stop_shortcut.hpp"
#include "tools/call/tool_context.hpp"

#include "fixtures/scoped_env.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace {

namespace desktop = brind::desktop;
namespace portal = brind::portal;

TEST(WaylandStop, TheStopShortcutAndThePortalLeavingHandTheDesktopBack) {
    brind::testing::ScopedEnv env;
    env.set("XDG_SESSION_TYPE", "wayland");
    portal::reset_portal_state_for_tests();
    std::string failure;
    auto stand_in = portal_test::StandIn::start(failure);
    if (!stand_in) GTEST_SKIP() << failure;
    auto outcome = portal::start_stop_shortcut().recv_for(std::chrono::seconds(20));
    ASSERT_EQ(outcome.status, brind::runtime::RecvStatus::value);
    ASSERT_TRUE(outcome.value->has_value()) << outcome.value->error().message();
    const portal::StopShortcut shortcut = **outcome.value;
    portal::lock_portal_state()->stop_shortcut = shortcut;

    // A remote-desktop session whose key calls stall.
    auto session = portal_test::store_remote_session();
    ASSERT_TRUE(session.has_value());
    portal::portal_limits().input = std::chrono::seconds(4);
    stand_in->set_input("stall");
    auto stalled = std::async(std::launch::async, [] { return portal::portal_send_keysym(0x61, true); });
    ASSERT_TRUE(portal_test::eventually([&] { return stand_in->calls_of("NotifyKeyboardKeysym").size() == 1; }));

    desktop::reset_input_watch_for_tests(true);
    std::atomic<int> stops{0};
    desktop::DesktopEnv desk;
    desk.stop_all_runs = [&] { ++stops; };
    brind::runtime::CancelFlag cancel;
    auto watch = std::async(std::launch::async, [&] {
        desktop::watch_portal_changes([&] { desktop::hand_back_desktop(desk); }, &cancel);
    });
    ASSERT_TRUE(portal_test::eventually(
        [] { return desktop::input_watch_status().phase == desktop::InputWatchPhase::watching; }));

    brind::tools::computer_use_active.store(true);
    stand_in->emit_activated(shortcut.shortcut_session, "stop-computer-use");
    ASSERT_TRUE(portal_test::eventually([&] { return stops.load() == 1 && !brind::tools::computer_use_active.load(); }));
    // Taken back while the key call still waits for the portal.
    EXPECT_EQ(stalled.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // The stalled call ends at its limit; with computer use already ended its change hands
    // nothing back.
    auto ended = stalled.get();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().message(), portal::k_session_ended_text);

    brind::tools::computer_use_active.store(true);
    stand_in->leave();
    ASSERT_TRUE(portal_test::eventually([&] { return stops.load() == 2 && !brind::tools::computer_use_active.load(); }));
    // The stalled call's own change may reach the watch after computer use was engaged again
    // and hand back first; the departure's notice follows all the same.
    EXPECT_TRUE(portal_test::eventually(
        [] { return portal::lock_portal_state()->notice == std::string(portal::k_shortcut_service_gone_text); }))
        << portal::lock_portal_state()->notice.value_or("(none)");
    EXPECT_EQ(stops.load(), 2);

    cancel.raise();
    watch.get();
    session->remote_desktop.connection->close();
    portal::portal_limits().input = portal::k_portal_input_limit;
    portal::reset_portal_state_for_tests();
}

// Turning full control off retires the stop shortcut: its connection closes and its threads
// end without writing a text.
TEST(WaylandStop, TurningControlOffRetiresTheStopShortcut) {
    portal::reset_portal_state_for_tests();
    std::string failure;
    auto stand_in = portal_test::StandIn::start(failure);
    if (!stand_in) GTEST_SKIP() << failure;
    auto outcome = portal::start_stop_shortcut().recv_for(std::chrono::seconds(20));
    ASSERT_EQ(outcome.status, brind::runtime::RecvStatus::value);
    ASSERT_TRUE(outcome.value->has_value()) << outcome.value->error().message();
    const portal::StopShortcut shortcut = **outcome.value;
    portal::lock_portal_state()->stop_shortcut = shortcut;
    const auto generation = portal::portal_change_generation();
    desktop::end_wayland_remote_control();
    EXPECT_FALSE(portal::lock_portal_state()->stop_shortcut.has_value());
    EXPECT_TRUE(portal_test::eventually([&] { return !shortcut.connection->is_connected(); }));
    // The shortcut pressed now reaches nobody.
    stand_in->emit_activated(shortcut.shortcut_session, "stop-computer-use");
    stand_in->calls();
    EXPECT_EQ(portal::portal_change_generation(), generation);
    EXPECT_FALSE(portal::lock_portal_state()->notice.has_value());
    portal::reset_portal_state_for_tests();
}

}  // namespace
