// The input watch as set-up builds it: a hand-back raises the stop flags of the running turns
// before computer use is ended, so a slow end (here a held key released through a portal that
// stalls) cannot hold the stop back.
#include "agent/run/run_registry.hpp"
#include "app/run.hpp"
#include "app/setup.hpp"
#include "desktop/control/input_watch.hpp"
#include "desktop/display/synthetic_input.hpp"
#include "portal/stand_in.hpp"
#include "portal/portal_state.hpp"
#include "state/paths.hpp"
#include "tools/call/tool_context.hpp"
#include "ui/app_config.hpp"

#include "fixtures/eventually.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace portal = brind::portal;
namespace desktop = brind::desktop;
using brind::testing::eventually;

TEST(InputWatchSetUp, AHandBackRaisesTheRunsStopFlagsBeforeTheDesktopIsRestored) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
    brind::testing::TempDir home("brind-input-watch");
    brind::testing::ScopedEnv env;
    env.set("XDG_DATA_HOME", (home.path() / "data").c_str());
    env.set("XDG_CONFIG_HOME", (home.path() / "config").c_str());
    brind::state::reset_app_data_dir_for_tests();
    std::string failure;
    auto stand_in = portal_test::StandIn::start(failure);
    if (!stand_in) GTEST_SKIP() << failure;

    auto services = std::make_shared<brind::commands::Services>();
    brind::shell::Builder builder;
    builder.config = brind::ui::build_app_context();
    builder.args = {"test_app"};
    builder.non_unique = true;
    builder.command_handler = [](brind::shell::Invocation&&) { return false; };
    builder.setup = [services](brind::shell::App& app) { return brind::app::run_setup(app, *services); };
    auto built = brind::shell::build(std::move(builder));
    ASSERT_TRUE(built) << built.error().long_form();
    (*built)->run([](brind::shell::App& app, brind::shell::RunEvent event) {
        if (event == brind::shell::RunEvent::ready) app.exit(0);
    });
    ASSERT_TRUE(services->run_input_watch);

    // On Wayland the watch waits for portal changes; releasing the held key goes through a
    // remote-desktop session whose input stalls.
    env.set("XDG_SESSION_TYPE", "wayland");
    auto session = portal_test::store_remote_session();
    ASSERT_TRUE(session.has_value());
    portal::portal_limits().input = std::chrono::seconds(5);
    stand_in->set_input("stall");

    auto one = services->runs->register_run("one");
    auto two = services->runs->register_run("two");
    brind::shell::AppHandle app(**built);
    // The watch never returns on Wayland; it ends with the process.
    std::thread([body = services->run_input_watch, app] { body(app); }).detach();
    ASSERT_TRUE(eventually([] { return desktop::input_watch_status().phase == desktop::InputWatchPhase::watching; }));

    brind::tools::computer_use_active.store(true);
    desktop::hold_key(0x41);
    portal::signal_portal_change();
    ASSERT_TRUE(eventually([&] { return one->raised() && two->raised(); }));
    // The restore has begun (the key's release is on its way) and not yet ended.
    EXPECT_TRUE(eventually([&] { return stand_in->calls_of("NotifyKeyboardKeysym").size() == 1; }));
    EXPECT_TRUE(brind::tools::computer_use_active.load());
    EXPECT_TRUE(eventually([] { return !brind::tools::computer_use_active.load(); }, std::chrono::seconds(20)));
    brind::state::reset_app_data_dir_for_tests();
}

}  // namespace
