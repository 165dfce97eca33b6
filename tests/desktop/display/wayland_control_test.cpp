// Full control on Wayland through the desktop's commands against the stand-in portal: turning
// it on sets the portal up, the pointer goes through the portal and is where the desktop last
// put it, and turning it off closes both sessions and forgets the token.
#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "desktop/control/desktop_commands.hpp"
#include "desktop/control/engagement.hpp"
#include "desktop/control/full_control.hpp"
#include "desktop/input/pointer_input.hpp"
#include "desktop/display/wayland_control.hpp"
#include "fixtures/command_call.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "portal/remote_control.hpp"
#include "portal/stand_in.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"

#include <gtest/gtest.h>
#include <fstream>
#include <nlohmann/json.hpp>

namespace {

namespace desktop = brind::desktop;
namespace portal = brind::portal;

bool wc_stop_thread_running() { return portal_test::threads_named("wayland-stop") > 0; }

TEST(WaylandStopControl, OnMoveAndOffThroughTheCommands) {
    brind::testing::ScopedEnv env;
    brind::testing::TempDir dir{"brind-wayland-control"};
    env.set("XDG_SESSION_TYPE", "wayland");
    env.set("XDG_DATA_HOME", dir.path().c_str());
    portal::reset_portal_state_for_tests();
    std::string failure;
    auto stand_in = portal_test::StandIn::start(failure);
    if (!stand_in) GTEST_SKIP() << failure;

    auto state = brind::state::AppState::create(brind::state::load_settings_file(dir.path()), std::nullopt);
    auto services = std::make_shared<brind::commands::Services>();
    services->data_dir = dir.path();
    services->state = state;
    brind::commands::Dispatcher dispatcher([](std::function<void()> task) { task(); }, services);
    desktop::register_desktop_commands(dispatcher);
    const auto call = [&](const std::string& name) {
        auto outcome = brind::testing::call_command(dispatcher, name);
        EXPECT_TRUE(outcome.ok) << name << ": " << outcome.value.dump();
        return outcome.value;
    };

    // The portal part as it will run once this build can see a Wayland desktop.
    desktop::detail::assume_wayland_capture_for_tests(true);
    const nlohmann::json on = call("full_control_enable");
    EXPECT_EQ(on["status"], "on") << on.dump();
    EXPECT_EQ(on["message"],
              "Full potential is on. On this desktop, press Shift+Escape to stop the AI at once: Esc alone does not "
              "stop it here.");
    const nlohmann::json status = call("full_control_status");
    EXPECT_EQ(status["ready"], true);
    EXPECT_EQ(status["missing"], nullptr);
    EXPECT_EQ(status["stopKey"], "Shift+Escape");
    EXPECT_TRUE(std::filesystem::exists(portal::restore_token_path()));

    // The pointer goes through the portal; the position read back is the last one it took.
    ASSERT_TRUE(desktop::move_pointer_to(100.6, 200.2).has_value());
    EXPECT_EQ(desktop::cursor_position(), (std::pair<std::int32_t, std::int32_t>{101, 200}));
    EXPECT_FALSE(desktop::move_pointer_to(90000, 90000).has_value());
    EXPECT_EQ(desktop::cursor_position(), (std::pair<std::int32_t, std::int32_t>{101, 200}));
    ASSERT_EQ(stand_in->calls_of("NotifyPointerMotionAbsolute").size(), 1u);

    // Off: both sessions closed, the token gone, the stop thread ended, the turn-on hint again.
    EXPECT_EQ(call("full_control_disable")["status"], "off");
    EXPECT_TRUE(portal_test::eventually([&] { return stand_in->calls_of("Close").size() == 2; }));
    EXPECT_FALSE(std::filesystem::exists(portal::restore_token_path()));
    EXPECT_TRUE(portal_test::eventually([] { return !wc_stop_thread_running(); }));
    EXPECT_EQ(desktop::wayland_control_note(), std::string(portal::k_absent_session_hint));
    desktop::detail::assume_wayland_capture_for_tests(false);
    portal::reset_portal_state_for_tests();
}

// This build cannot picture a Wayland desktop: turning full control on answers so at once,
// without asking the desktop anything, the settings stay off, and a saved "on" (from a build
// before) offers no desktop action either.
TEST(WaylandStopControl, WithoutCaptureNothingIsAskedAndNothingIsOffered) {
    brind::testing::ScopedEnv env;
    brind::testing::TempDir dir{"brind-wayland-control"};
    env.set("XDG_SESSION_TYPE", "wayland");
    env.set("XDG_DATA_HOME", dir.path().c_str());
    portal::reset_portal_state_for_tests();
    std::string failure;
    auto stand_in = portal_test::StandIn::start(failure);
    if (!stand_in) GTEST_SKIP() << failure;
    auto state = brind::state::AppState::create(brind::state::load_settings_file(dir.path()), std::nullopt);
    auto services = std::make_shared<brind::commands::Services>();
    services->data_dir = dir.path();
    services->state = state;
    brind::commands::Dispatcher dispatcher([](std::function<void()> task) { task(); }, services);
    desktop::register_desktop_commands(dispatcher);
    const auto call = [&](const std::string& name) { return brind::testing::call_command(dispatcher, name).value; };

    const std::string note(desktop::k_wayland_capture_note);
    EXPECT_EQ(call("full_control_enable"), (nlohmann::json{{"message", note}, {"status", "error"}}));
    EXPECT_FALSE(state->settings->snapshot().full_control);
    const nlohmann::json status = call("full_control_status");
    EXPECT_EQ(status["ready"], false);
    EXPECT_EQ(status["missing"], note);
    EXPECT_TRUE(stand_in->calls_of("CreateSession").empty());
    EXPECT_TRUE(stand_in->calls_of("BindShortcuts").empty());
    // A restore token left by an earlier build starts no reconnect either.
    std::filesystem::create_directories(portal::restore_token_path().parent_path());
    std::ofstream(portal::restore_token_path()) << "token";
    ASSERT_TRUE(state->settings->update(dir.path(), [](brind::state::Settings& s) { s.full_control = true; }));
    EXPECT_EQ(desktop::wayland_control_note(), note);
    EXPECT_FALSE(desktop::desktop_control_ready(desktop::desktop_env(*services)));
    EXPECT_TRUE(stand_in->calls_of("CreateSession").empty());
    portal::reset_portal_state_for_tests();
}

}  // namespace
