// The Escape watch on a real keyboard: Xephyr nested in Xvfb, so that Escape typed into its
// window through the outer display arrives inside from Xephyr's own keyboard device, while
// xdotool inside presses through XTEST. Also the watch's set-up failures and their lines, and
// the hand-back: stop flags first, then the end of computer use.
#include "desktop/control/input_watch.hpp"

#include "portal/portal_state.hpp"
#include "tools/call/tool_context.hpp"
#include "desktop/x_fixture.hpp"
#include "desktop/nested_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

namespace {

namespace desktop = brind::desktop;
namespace process = brind::process;
using brind::testing::eventually;
using brind::testing::read_line;
using brind::testing::ScopedEnv;
using brind::testing::XServer;

using brind::testing::Nested;
using brind::testing::run_on;

// The watch on its own thread with the lines it logs and the hand-backs it asks for. The
// watch runs until its display goes: `end_display` ends it when the case is left with the
// watch still running (a failed assertion), so the failure is reported at once instead of
// the thread being waited for until the display's owner goes, after this object.
struct Watch {
    std::atomic<int> asked{0};
    std::atomic<int> stops{0};
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    desktop::DesktopEnv env;
    std::future<void> done;

    std::function<void()> end_display;

    Watch(desktop::EscapeWatchOptions options, std::function<void()> end) : end_display(std::move(end)) {
        desktop::reset_input_watch_for_tests(true);
        env.stop_all_runs = [this] { ++stops; };
        env.startup_log = [this](std::string_view line) {
            std::lock_guard lock(lines_mutex);
            lines.emplace_back(line);
        };
        done = std::async(std::launch::async, [this, options] {
            desktop::watch_escape_on_x11(env, options, [this] {
                ++asked;
                desktop::hand_back_desktop(env);
            });
        });
    }
    ~Watch() {
        if (done.valid() && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready && end_display)
            end_display();
        if (done.valid()) done.wait();
        brind::tools::computer_use_active.store(false);
    }
    bool watching() { return eventually([] { return desktop::input_watch_status().phase == desktop::InputWatchPhase::watching; }, std::chrono::seconds(20)); }
    // The line it ended with, once it has ended.
    std::string ended() {
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "(still running)";
        auto status = desktop::input_watch_status();
        EXPECT_EQ(status.phase, desktop::InputWatchPhase::ended);
        std::lock_guard lock(lines_mutex);
        EXPECT_EQ(lines, std::vector<std::string>{status.ended_line});
        return status.ended_line;
    }
};

TEST(EscapeWatch, OnlyARealEscapeWhileEngagedHandsBackAndOnlyOnce) {
    Nested nested;
    if (!nested.ready()) GTEST_SKIP() << "Xephyr in Xvfb could not start (xserver-xephyr, xdotool)";
    Watch watch({.display = nested.inner()}, [&] { nested.kill_xephyr(); });
    ASSERT_TRUE(watch.watching());
    // Not engaged: the press is seen and does nothing.
    ASSERT_TRUE(nested.press_outside());
    ASSERT_TRUE(eventually([&] { return watch.asked.load() == 1; }, std::chrono::seconds(20)));
    brind::tools::computer_use_active.store(true);
    // The agent's own Escape, through XTEST, is not the user's.
    ASSERT_TRUE(nested.press_inside_with_xtest());
    ASSERT_TRUE(nested.press_outside());
    ASSERT_TRUE(eventually([&] { return watch.stops.load() == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(watch.asked.load(), 2);
    EXPECT_TRUE(eventually([] { return !brind::tools::computer_use_active.load(); }, std::chrono::seconds(20)));
    // Once handed back, Escape does nothing more.
    ASSERT_TRUE(nested.press_outside());
    ASSERT_TRUE(eventually([&] { return watch.asked.load() == 3; }, std::chrono::seconds(20)));
    EXPECT_EQ(watch.stops.load(), 1);
    nested.kill_xephyr();
    EXPECT_EQ(watch.ended(), desktop::k_watch_display_gone_line);
    // Every press was read by now: the XTEST one was never asked about.
    EXPECT_EQ(watch.asked.load(), 3);
}

// A case left while its watch still watches (as a failed assertion leaves it) ends there:
// the display goes first, then the watch's thread is waited for.
TEST(EscapeWatch, AWatchLeftWatchingEndsWithItsCase) {
    Nested nested;
    if (!nested.ready()) GTEST_SKIP() << "Xephyr in Xvfb could not start (xserver-xephyr, xdotool)";
    {
        Watch watch({.display = nested.inner()}, [&] { nested.kill_xephyr(); });
        ASSERT_TRUE(watch.watching());
    }
    EXPECT_EQ(desktop::input_watch_status().phase, desktop::InputWatchPhase::ended);
    EXPECT_EQ(desktop::input_watch_status().ended_line, desktop::k_watch_display_gone_line);
}

TEST(EscapeWatch, EveryEscapeKeycodeIsWatchedAndTheLineIsWrittenForAnEmptyLogSetting) {
    Nested nested;
    if (!nested.ready()) GTEST_SKIP() << "Xephyr in Xvfb could not start";
    ASSERT_TRUE(run_on(nested.inner(), {"xmodmap", "-e", "keycode 96 = Escape"}));
    ScopedEnv env;
    env.set("BRIND_STARTUP_LOG", "");
    ::testing::internal::CaptureStderr();
    {
        Watch watch({.display = nested.inner()}, [&] { nested.kill_xephyr(); });
        EXPECT_TRUE(watch.watching());
        nested.kill_xephyr();
        EXPECT_EQ(watch.ended(), desktop::k_watch_display_gone_line);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[input-watch] escape watched on X11 (keycodes [9, 96], xtest ["), std::string::npos) << err;
}

TEST(EscapeWatch, SetUpFailuresEndTheWatchWithTheirLines) {
    {
        Nested nested;
        if (!nested.ready()) GTEST_SKIP() << "Xephyr in Xvfb could not start";
        ASSERT_TRUE(run_on(nested.inner(), {"xmodmap", "-e", "keycode 9 = a"}));
        Watch watch({.display = nested.inner()}, [&] { nested.kill_xephyr(); });
        EXPECT_EQ(watch.ended(), desktop::k_watch_not_watched_line);
    }
    XServer plain(brind::testing::k_no_wm);
    ASSERT_TRUE(plain.ready(false));
    {
        Watch watch({.display = plain.display(), .drop_version_reply = true}, [&] { plain.kill_server(); });
        EXPECT_EQ(watch.ended(), desktop::k_watch_no_xinput2_line);
    }
    plain.kill_server();
    Watch gone({.display = plain.display()}, {});
    EXPECT_EQ(gone.ended(), desktop::k_watch_unreachable_line);
}

// Portal changes on Wayland: those raised while the watch acts on one are one more hand-back.
TEST(PortalChangeWatch, ChangesRaisedTogetherHandBackOnce) {
    desktop::reset_input_watch_for_tests(true);
    brind::runtime::CancelFlag cancel;
    std::atomic<int> asked{0};
    std::atomic<bool> hold{true};
    auto watch = std::async(std::launch::async, [&] {
        desktop::watch_portal_changes(
            [&] {
                ++asked;
                while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            },
            &cancel);
    });
    ASSERT_TRUE(eventually([] { return desktop::input_watch_status().phase == desktop::InputWatchPhase::watching; }));
    brind::portal::signal_portal_change();
    ASSERT_TRUE(eventually([&] { return asked.load() == 1; }));
    for (int i = 0; i < 3; ++i) brind::portal::signal_portal_change();
    hold = false;
    ASSERT_TRUE(eventually([&] { return asked.load() == 2; }));
    brind::portal::signal_portal_change();
    ASSERT_TRUE(eventually([&] { return asked.load() == 3; }));
    cancel.raise();
    ASSERT_EQ(watch.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(asked.load(), 3);
}

}  // namespace
