// The desktop tools through the tool dispatcher, as the agent calls them: the refusals, the
// engagement, the mapping of picture points to the desk, the argument edges, the loop
// warnings, the after-action pictures and stops in the middle of an action. One Xvfb desk of
// 3200x1800 with openbox, the input recorder over its middle and the real Escape watch.
#include "desktop/control/desk_pictures.hpp"
#include "desktop/dispatch/desktop_dispatch.hpp"
#include "desktop/tools/desktop_screenshot.hpp"
#include "desktop/dispatch/desktop_sequence.hpp"
#include "desktop/tools/desktop_tools.hpp"
#include "desktop/control/engagement.hpp"
#include "desktop/input_fixture.hpp"
#include "desktop/input/keyboard_input.hpp"
#include "desktop/input/pointer_input.hpp"
#include "desktop/nested_fixture.hpp"
#include "desktop/control/overlay.hpp"
#include "desktop/tools_fixture.hpp"
#include "desktop/windows/user_windows.hpp"
#include "desktop/windows/window_focus.hpp"
#include "fixtures/scoped_env.hpp"
#include "platform/files.hpp"
#include "state/app_state.hpp"

#include <cmath>
#include <mutex>
#include <algorithm>


namespace {

namespace dt = brind::desktop;
using brind::testing::InputRecorder;
using brind::testing::TempDir;
using brind::testing::UseDisplay;
using brind::testing::XServer;
using brind::testing::eventually;
using DtJson = nlohmann::json;

using brind::testing::DesktopToolsHarness;
using brind::testing::EscapeWatchThread;

class DesktopTools : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new XServer({"openbox", "--sm-disable"}, {}, "3200x1800x24");
        use_ = new UseDisplay(server_->display());
        recorder_ = new InputRecorder(server_->display(), {"--title", "Recorder pad", "--geometry", "2000x1200+600+300"});
        data_ = new TempDir("brind-desktop-tools");
        watch_ = new EscapeWatchThread(server_->display());
    }
    static void TearDownTestSuite() {
        delete recorder_;
        delete use_;
        delete server_;  // the watch ends with its display
        if (watch_) watch_->join();
        delete watch_;
        delete data_;
    }
    void SetUp() override {
        ASSERT_TRUE(server_->ready());
        ASSERT_NE(recorder_->window(), 0u);
        ASSERT_TRUE(EscapeWatchThread::watching());
        harness_ = std::make_unique<DesktopToolsHarness>(data_->path());
    }
    void TearDown() override { harness_.reset(); }

    DtJson call(std::string_view name, const DtJson& args = DtJson::object()) { return harness_->call(name, args); }
    std::string error_of(std::string_view name, const DtJson& args) { return harness_->error_of(name, args); }
    // The whole desk, 1280 pixels wide: 2.5 desk pixels a picture pixel.
    void look_at_desk() {
        auto picture = dt::capture_desktop_for_tool(harness_->env, harness_->ctx, {{"screen", "all"}}, 1280);
        ASSERT_TRUE(picture) << picture.error().message();
        ASSERT_EQ(picture->value("width", 0), 1280);
    }
    static std::vector<DtJson> presses(std::size_t from) {
        std::vector<DtJson> out;
        for (auto& e : recorder_->events(from, "button"))
            if (e.value("press", false)) out.push_back(e);
        return out;
    }
    // The recorder has reported every button event of `count` clicks after `from`.
    static bool clicks_arrived(std::size_t from, std::size_t count) {
        return eventually([&] { return recorder_->events(from, "button").size() >= 2 * count; });
    }

    inline static XServer* server_ = nullptr;
    inline static UseDisplay* use_ = nullptr;
    inline static InputRecorder* recorder_ = nullptr;
    inline static TempDir* data_ = nullptr;
    inline static EscapeWatchThread* watch_ = nullptr;
    std::unique_ptr<DesktopToolsHarness> harness_;
};

TEST_F(DesktopTools, RefusalsComeFirstAndAnUnknownNameStillEngages) {
    harness_->ctx.app = nullptr;
    EXPECT_EQ(error_of("desktop_click", {{"x", 1}, {"y", 1}}), dt::k_needs_app_window_text);
    harness_->ctx.app = brind::testing::stand_in_app();
    harness_->env.state = brind::testing::control_state(false);
    EXPECT_EQ(error_of("desktop_click", {{"x", 1}, {"y", 1}}), dt::k_preview_only_desktop_text);
    EXPECT_FALSE(brind::tools::computer_use_active.load());

    harness_->env.state = brind::testing::control_state(true);
    // The tool dispatcher knows no such tool; the desktop's own answers after engaging.
    auto unknown = dt::dispatch_desktop_tool(harness_->env, harness_->ctx, "desktop_juggle", DtJson::object());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown desktop action: desktop_juggle");
    EXPECT_TRUE(brind::tools::computer_use_active.load());
    // The dispatcher now offers the desktop picture beside the other desktop tools.
    EXPECT_EQ(harness_->dispatcher->can_run("desktop_click"), brind::tools::CanRun::yes);
    EXPECT_EQ(harness_->dispatcher->can_run("desktop_screenshot"), brind::tools::CanRun::yes);
}

TEST_F(DesktopTools, APicturePointReachesTheDeskPointItShows) {
    EXPECT_EQ(error_of("desktop_click", {{"x", 640}, {"y", 360}}), dt::k_no_look_yet_text);
    look_at_desk();
    const std::size_t from = recorder_->mark();
    const DtJson clicked = call("desktop_click", {{"x", 640}, {"y", 360}});
    ASSERT_FALSE(clicked.contains("error")) << clicked.dump();
    EXPECT_EQ(clicked["did"], "left click at 1600,900");
    EXPECT_EQ(clicked["cursor"], DtJson({{"x", 640.0}, {"y", 360.0}}));
    ASSERT_TRUE(clicks_arrived(from, 1));
    const auto pressed = presses(from);
    ASSERT_EQ(pressed.size(), 1u);
    EXPECT_EQ(pressed[0]["x"], 1600);
    EXPECT_EQ(pressed[0]["y"], 900);
    EXPECT_EQ(pressed[0]["button"], 1);
}

TEST_F(DesktopTools, ClickArgumentEdges) {
    look_at_desk();
    struct Case {
        DtJson args;
        std::size_t presses;  // 0: refused, with `error`
        std::string did_or_error;
    };
    const std::string pictured = dt::last_picture()->short_description;
    const Case cases[] = {
        {{{"x", 640}, {"y", 360}, {"clicks", 0}}, 1, "left click at 1600,900"},
        {{{"x", 640}, {"y", 360}, {"clicks", 7}}, 3, "left click x3 at 1600,900"},
        {{{"x", 640}, {"y", 360}, {"button", "right"}, {"clicks", 2}}, 2, "right click x2 at 1600,900"},
        {{{"x", 640}, {"y", 360}, {"button", "Right"}}, 0, "unknown button 'Right'; use left, right or middle"},
        {{{"x", 640}}, 0, "both x and y are required when clicking by coordinates"},
        {{{"x", 640}, {"y", "360"}}, 0, "both x and y are required when clicking by coordinates"},
        {{{"x", 1281}, {"y", 10}}, 0,
         "the point (1281, 10) is outside the \"" + pictured +
             "\" picture, which is 1280x720 pixels. Call take_screenshot with target \"screen\" again and read the "
             "numbers off that image."},
    };
    for (const Case& c : cases) {
        const std::size_t from = recorder_->mark();
        const DtJson answer = call("desktop_click", c.args);
        if (c.presses == 0) {
            EXPECT_EQ(answer.value("error", ""), c.did_or_error) << c.args.dump();
            // Nothing was sent: a later click is the first thing the recorder sees.
            ASSERT_FALSE(call("desktop_click", {{"x", 640}, {"y", 360}}).contains("error"));
            ASSERT_TRUE(clicks_arrived(from, 1));
            EXPECT_EQ(presses(from).size(), 1u) << c.args.dump();
        } else {
            EXPECT_EQ(answer.value("did", ""), c.did_or_error) << c.args.dump();
            ASSERT_TRUE(clicks_arrived(from, c.presses)) << c.args.dump();
            EXPECT_EQ(presses(from).size(), c.presses) << c.args.dump();
        }
    }
}

TEST_F(DesktopTools, RepeatedClicksWarnLouderEachTime) {
    look_at_desk();
    const DtJson at = {{"x", 640}, {"y", 360}};
    EXPECT_FALSE(call("desktop_click", at).contains("warning"));
    EXPECT_FALSE(call("desktop_click", DtJson({{"x", 640}, {"y", 360}, {"screenshot", false}})).contains("warning"));
    const DtJson third = call("desktop_click", at);
    EXPECT_EQ(third.value("warning", ""), dt::k_same_action_warning);
    EXPECT_EQ(third.value("did", ""),
              "[WARNING] " + std::string(dt::k_same_action_warning).substr(0, 140) + " | left click at 1600,900");
    const DtJson fourth = call("desktop_click", at);
    EXPECT_EQ(fourth.value("warning", ""), std::string(dt::k_same_action_warning) + "\n" + dt::escalation_text(2));
    EXPECT_NE(fourth.value("warning", "").find("warning #2 \u2014 you MUST"), std::string::npos);

    // Another run starts afresh: an action repeated before counts once.
    harness_->ctx.job_tag = 8;
    EXPECT_FALSE(call("desktop_click", at).contains("warning"));
    // Tiny nudges inside one 32-pixel cell: the fourth warns of looping, without the exact rule.
    harness_->ctx.job_tag = 9;
    for (int x : {101, 99, 103}) EXPECT_FALSE(call("desktop_click", {{"x", x}, {"y", 200}}).contains("warning")) << x;
    const DtJson nudged = call("desktop_click", {{"x", 98}, {"y", 200}});
    EXPECT_EQ(nudged.value("warning", ""), dt::k_tiny_adjustments_warning);
    EXPECT_TRUE(nudged.value("did", "").starts_with("[WARNING] You have repeated essentially the same area/shape"));
}

TEST_F(DesktopTools, WaitsAndFocusStepsNeverCountAndTheSixthUndoWarns) {
    const DtJson waits = {{"steps", {{{"action", "wait"}, {"ms", 0}}, {{"action", "wait"}, {"ms", 1}}}}};
    for (int i = 0; i < 4; ++i) {
        const DtJson ran = call("desktop_sequence", waits);
        ASSERT_EQ(ran.value("did", ""), "ran 2 step(s)") << ran.dump();
        EXPECT_FALSE(ran.contains("warning"));
    }
    for (int i = 1; i <= 5; ++i) EXPECT_FALSE(call("desktop_keys", {{"keys", "ctrl+z"}}).contains("warning")) << i;
    const DtJson sixth = call("desktop_keys", {{"keys", {"Ctrl", "Z"}}});
    EXPECT_EQ(sixth.value("warning", ""), dt::k_undo_streak_warning);
    EXPECT_TRUE(sixth.value("did", "").ends_with(" | pressed Ctrl+Z"));
    EXPECT_FALSE(call("desktop_keys", {{"keys", "ctrl+z"}}).contains("warning"));
    // Three pieces are no undo.
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(call("desktop_keys", {{"keys", "ctrl+shift+z"}}).contains("warning"));
    EXPECT_EQ(brind::testing::keys_down(server_->display()), "\n");
}

TEST_F(DesktopTools, AfterActionPicturesFallBackAndNeverFailTheAction) {
    look_at_desk();
    const DtJson shown = call("desktop_click", {{"x", 640}, {"y", 360}, {"screenshot", true}});
    ASSERT_FALSE(shown.contains("error")) << shown.dump();
    EXPECT_EQ(shown.value("width", 0), 1280);
    EXPECT_TRUE(std::filesystem::exists(shown.value("path", "")));
    EXPECT_FALSE(shown.contains("screenChanged")) << "a picture follows, so the click does not wait for an effect";
    // A window that is not there: the default view instead.
    const DtJson fallback = call("desktop_click", {{"x", 640}, {"y", 360}, {"screenshot", true}, {"window", "no such window"}});
    EXPECT_TRUE(fallback.contains("path")) << fallback.dump();
    EXPECT_FALSE(fallback.contains("screenshotError"));
    // No picture on tools that never take one.
    EXPECT_FALSE(call("desktop_move", {{"x", 10}, {"y", 10}, {"screenshot", true}}).contains("path"));
    // Nothing to capture at all: the click stands, with the reason.
    harness_->env.monitors = [] { return brind::Result<std::vector<dt::MonitorInfo>>(std::vector<dt::MonitorInfo>{}); };
    const std::size_t from = recorder_->mark();
    const DtJson kept = call("desktop_click", {{"x", 640}, {"y", 360}, {"screenshot", true}, {"screen", "1"}});
    EXPECT_EQ(kept.value("did", ""), "left click at 1600,900");
    EXPECT_EQ(kept.value("screenshotError", ""), dt::k_no_screens_text);
    EXPECT_TRUE(clicks_arrived(from, 1));
}

TEST_F(DesktopTools, KeyAndTypingArgumentEdgesSendNothing) {
    struct Case {
        const char* tool;
        DtJson args;
        std::string error;
    };
    const Case cases[] = {
        {"desktop_keys", {{"keys", 5}}, std::string(dt::k_missing_keys_text)},
        {"desktop_keys", DtJson::object(), std::string(dt::k_missing_keys_text)},
        {"desktop_keys", {{"keys", "+"}}, "no keys to press"},
        {"desktop_keys", {{"keys", ""}}, "no keys to press"},
        {"desktop_keys", {{"keys", "ctrl+hyper"}}, "unknown key 'hyper'"},
        {"desktop_keys", {{"keys", "\u20ac"}}, "no key produces '\u20ac'"},
        {"desktop_type", DtJson::object(), "missing text"},
        {"desktop_type", {{"text", 5}}, "missing text"},
        {"desktop_type", {{"text", ""}}, "nothing to type"},
        {"desktop_drag", {{"fromX", 1}, {"fromY", 1}, {"toX", 2}}, "missing number 'toY'"},
        {"desktop_draw", {{"points", {{1, 1}}}}, std::string(dt::k_two_points_text)},
        {"desktop_draw", {{"points", {{1, 1}, {10}}}}, std::string(dt::k_point_shape_text)},
        {"desktop_draw", {{"points", "1,1"}}, std::string(dt::k_missing_points_text)},
        {"desktop_focus", {{"window", "   "}}, std::string(dt::k_missing_focus_window_text)},
        {"desktop_focus", {{"window", "nothing like it"}},
         "no open window matches \"nothing like it\". Call desktop_windows to see what is open, or desktop_launch to "
         "start it."},
    };
    const std::size_t from = recorder_->mark();
    for (const Case& c : cases) EXPECT_EQ(error_of(c.tool, c.args), c.error) << c.tool << " " << c.args.dump();
    EXPECT_TRUE(recorder_->events(from, "key").empty());
    EXPECT_TRUE(recorder_->events(from, "button").empty());
}

TEST_F(DesktopTools, TypingReachesTheFocusedWindowAndFocusNamesIt) {
    const DtJson focused = call("desktop_focus", {{"window", "recorder pad"}});
    ASSERT_FALSE(focused.contains("error")) << focused.dump();
    EXPECT_EQ(focused["did"], "brought \"Recorder pad\" to the front");
    EXPECT_EQ(focused["window"]["covered_by_other"], false);
    EXPECT_EQ(focused["window"]["screen"].is_string(), true);
    // From the taskbar.
    brind::testing::x_tool(server_->display(), {"xdotool", "windowminimize", brind::testing::hex(recorder_->window())});
    ASSERT_TRUE(eventually([] {
        for (const auto& w : dt::list_user_windows())
            if (w.title == "Recorder pad") return w.minimized;
        return false;
    }));
    const DtJson restored = call("desktop_focus", {{"window", "Recorder"}});
    EXPECT_EQ(restored.value("did", ""), "brought \"Recorder pad\" back from the taskbar") << restored.dump();
    EXPECT_EQ(restored["window"]["minimize"], false);
    const DtJson filled = call("desktop_focus", {{"window", "Recorder pad"}, {"maximize", true}});
    EXPECT_EQ(filled.value("did", ""), "brought \"Recorder pad\" to the front and filled its screen with it")
        << filled.dump();
    EXPECT_EQ(filled["window"]["maximize"], true);
    EXPECT_FALSE(filled.contains("note"));
    brind::testing::x_tool(server_->display(), {"wmctrl", "-r", "Recorder pad", "-b", "remove,maximized_vert,maximized_horz"});
    ASSERT_TRUE(eventually([] { return !dt::window_is_maximized(recorder_->window()); }));
    ASSERT_TRUE(recorder_->clear());
    const DtJson typed = call("desktop_type", {{"text", "hello there"}, {"submit", false}});
    EXPECT_EQ(typed.value("did", ""), "typed 11 characters");
    EXPECT_EQ(typed.value("typed", ""), "hello there");
    EXPECT_TRUE(recorder_->wait_text("hello there"));
}

TEST_F(DesktopTools, TheListingsShowTheDesk) {
    const DtJson windows = call("desktop_windows");
    ASSERT_TRUE(windows.contains("windows")) << windows.dump();
    EXPECT_EQ(windows["did"], "listed " + std::to_string(windows["windows"].size()) + " open window(s)");
    EXPECT_EQ(windows["note"], dt::k_own_windows_note);
    bool found = false;
    for (const auto& w : windows["windows"])
        if (w.value("title", "") == "Recorder pad") {
            found = true;
            EXPECT_FALSE(w["own"].get<bool>());
            EXPECT_TRUE(w["screen"].is_string());
        }
    EXPECT_TRUE(found) << windows.dump();
    const DtJson screens = call("desktop_screens", {{"screenshot", true}});
    ASSERT_EQ(screens.value("did", ""), "listed 1 screen(s)") << screens.dump();
    EXPECT_EQ(screens["screens"][0]["size"], "3200x1800");
    EXPECT_EQ(screens["screens"][0]["pixels"], "3200x1800");
    EXPECT_EQ(screens["desktop"], DtJson({{"height", 1800}, {"width", 3200}, {"x", 0}, {"y", 0}}));
    EXPECT_FALSE(screens.contains("path"));
}

TEST_F(DesktopTools, ScreenListingsScaleAndPlaceWindowsOnThePrimaryOutsideEveryScreen) {
    // Two screens with a gap between them where the recorder's centre (1600, 900) lies.
    harness_->env.monitors = [] {
        std::vector<dt::MonitorInfo> monitors(3);
        monitors[0] = {1, std::string("LEFT"), 0, 0, 1536, 864, false, 1.25};
        monitors[1] = {2, std::string("RIGHT"), 2000, 0, 1200, 900, true, std::nan("")};
        monitors[2] = {3, std::string("LOW"), 0, 1000, 800, 600, false, 0.0};
        return brind::Result<std::vector<dt::MonitorInfo>>(monitors);
    };
    const DtJson screens = call("desktop_screens");
    ASSERT_EQ(screens.value("did", ""), "listed 3 screen(s)") << screens.dump();
    EXPECT_EQ(screens["screens"][0]["pixels"], "1920x1080");
    EXPECT_EQ(screens["screens"][0]["scale"], 1.25);
    EXPECT_EQ(screens["screens"][1]["pixels"], "1200x900");
    EXPECT_TRUE(screens["screens"][1]["scale"].is_null());
    EXPECT_EQ(screens["screens"][2]["pixels"], "800x600");
    EXPECT_EQ(screens["screens"][1]["at"], DtJson({{"x", 2000}, {"y", 0}}));
    const std::string primary = screens["screens"][1]["label"];
    const DtJson windows = call("desktop_windows");
    ASSERT_TRUE(windows.contains("windows")) << windows.dump();
    for (const auto& w : windows["windows"])
        if (w.value("title", "") == "Recorder pad") EXPECT_EQ(w["screen"], primary);
}

// A manual clock that keeps the length of every sleep.
class DtRecordingClock : public brind::runtime::ManualClock {
public:
    bool sleep_for(std::chrono::milliseconds d, const brind::runtime::CancelFlag* cancel) const override {
        {
            std::lock_guard lock(mutex_);
            sleeps_.push_back(d);
        }
        return ManualClock::sleep_for(d, cancel);
    }
    std::size_t count(std::chrono::milliseconds d) const {
        std::lock_guard lock(mutex_);
        return std::size_t(std::count(sleeps_.begin(), sleeps_.end(), d));
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::chrono::milliseconds> sleeps_;
};

TEST_F(DesktopTools, MotionStepsAndPausesFollowTheDuration) {
    look_at_desk();
    struct Case {
        const char* action;
        DtJson args;
        std::size_t steps;
        int pause_ms;
    };
    const DtJson drag = {{"action", "drag"}, {"fromX", 500}, {"fromY", 300}, {"toX", 700}, {"toY", 400}};
    const auto with = [](DtJson args, std::uint64_t ms) {
        args["durationMs"] = ms;
        return args;
    };
    const Case cases[] = {
        {"drag", with(drag, 100), 9, 16},
        {"drag", with(drag, 4000), 220, 18},
        {"drag", drag, 37, 16},
        // 100 desk pixels are 40 picture pixels here: 55 ms raised to 120 ms, in 7 steps.
        {"draw", {{"action", "draw"}, {"points", {{500, 300}, {540, 300}}}}, 7, 17},
    };
    for (const Case& c : cases) {
        DtRecordingClock clock;
        brind::testing::UseClock use(clock);
        // As a sequence's first step, which does not wait for its effect.
        const DtJson done = call("desktop_sequence", {{"steps", {c.args, {{"action", "wait"}, {"ms", 0}}}}});
        ASSERT_FALSE(done.contains("error")) << done.dump();
        EXPECT_EQ(clock.count(std::chrono::milliseconds(c.pause_ms)), c.steps) << c.args.dump();
    }
    EXPECT_EQ(brind::testing::buttons_down(server_->display()), "0\n");
}

TEST_F(DesktopTools, WheelAmountsAndTheirWords) {
    EXPECT_EQ(error_of("desktop_scroll", {{"x", 10}, {"y", 10}}), dt::k_no_look_yet_text);
    struct Case {
        DtJson args;
        const char* did;
    };
    const Case cases[] = {
        {DtJson::object(), "scrolled down 3 notches"},
        {{{"amount", -1}, {"horizontal", true}}, "scrolled left 1 notch"},
        {{{"amount", 100}}, "scrolled down 30 notches"},
        {{{"amount", 0.2}}, "scrolled down 0.2 notch"},
        {{{"amount", " 4 "}}, "scrolled down 4 notches"},
        {{{"amount", -2.5}}, "scrolled up 2.5 notches"},
        {{{"amount", 0}, {"horizontal", "yes"}}, "scrolled right 0 notch"},
        {{{"x", 10}}, "scrolled down 3 notches"},
    };
    for (const Case& c : cases) EXPECT_EQ(call("desktop_scroll", c.args).value("did", "(failed)"), c.did) << c.args.dump();
}

TEST_F(DesktopTools, AStopMidDragOrBetweenClicksLeavesNothingHeld) {
    look_at_desk();
    brind::testing::HookedClock clock;
    int sleeps = 0;
    clock.on_sleep = [&](std::chrono::milliseconds) {
        if (++sleeps == 12) harness_->ctx.stop->raise();
    };
    {
        brind::testing::UseClock use(clock);
        EXPECT_EQ(error_of("desktop_drag", {{"fromX", 500}, {"fromY", 300}, {"toX", 700}, {"toY", 400}}), "cancelled");
    }
    EXPECT_TRUE(eventually([&] { return brind::testing::buttons_down(server_->display()) == "0\n"; }));
    EXPECT_TRUE(dt::held_buttons().empty());

    harness_->ctx.stop = brind::runtime::make_cancel_token();
    sleeps = 0;
    clock.on_sleep = [&](std::chrono::milliseconds d) {
        // The pause after the first click's release.
        if (d == dt::k_after_release_pause && ++sleeps == 1) harness_->ctx.stop->raise();
    };
    const std::size_t from = recorder_->mark();
    {
        brind::testing::UseClock use(clock);
        EXPECT_EQ(error_of("desktop_click", {{"x", 640}, {"y", 360}, {"clicks", 3}}), "cancelled");
    }
    ASSERT_TRUE(clicks_arrived(from, 1));
    EXPECT_EQ(presses(from).size(), 1u);
    EXPECT_EQ(brind::testing::buttons_down(server_->display()), "0\n");
}

TEST_F(DesktopTools, SequencesCheckTheirLimitsAndReportEachStep) {
    look_at_desk();
    const DtJson move = {{"action", "move"}, {"x", 640}, {"y", 360}};
    const DtJson wait = {{"action", "wait"}, {"ms", 0}};
    DtJson twelve_and_waits = DtJson::array();
    for (int i = 0; i < 12; ++i) {
        twelve_and_waits.push_back(move);
        twelve_and_waits.push_back(wait);
    }
    const DtJson ran = call("desktop_sequence", {{"steps", twelve_and_waits}});
    ASSERT_EQ(ran.value("did", ""), "ran 24 step(s)") << ran.dump();
    EXPECT_EQ(ran["steps"][0], DtJson({{"action", "move"}, {"did", "moved the pointer"}}));
    EXPECT_TRUE(ran["state"].is_object());

    DtJson thirteen = DtJson::array();
    for (int i = 0; i < 13; ++i) thirteen.push_back({{"action", "click"}, {"x", 1}, {"y", 1}});
    EXPECT_EQ(error_of("desktop_sequence", {{"steps", thirteen}}),
              "desktop_sequence supports at most 12 actions per call (13 given); wait steps do not count, up to 24 steps "
              "in all");
    DtJson twenty_five(25, wait);
    EXPECT_EQ(error_of("desktop_sequence", {{"steps", twenty_five}}),
              "desktop_sequence supports at most 12 actions per call (0 given); wait steps do not count, up to 24 steps "
              "in all");
    EXPECT_EQ(error_of("desktop_sequence", {{"steps", DtJson::array()}}), dt::k_missing_steps_text);
    EXPECT_EQ(error_of("desktop_sequence", {{"steps", {move, {{"action", "Click"}}}}}),
              "step 2 has unknown action 'Click'; use focus, launch, click, drag, draw, type, keys, scroll, move or wait");
    const DtJson trimmed = call("desktop_sequence", {{"steps", {{{"action", " move "}, {"x", 10}, {"y", 10}}}}});
    EXPECT_EQ(trimmed.value("did", ""), "ran 1 step(s)") << trimmed.dump();
    EXPECT_EQ(error_of("desktop_sequence", {{"steps", {move, wait, {{"action", "click"}, {"x", 3}}}}}),
              "step 3 (click) failed after 2 completed step(s): both x and y are required when clicking by coordinates");

    // A stop between steps: nothing more is sent, nothing stays held.
    brind::testing::HookedClock clock;
    clock.on_sleep = [&](std::chrono::milliseconds d) {
        if (d == dt::k_after_release_pause) harness_->ctx.stop->raise();
    };
    const std::size_t from = recorder_->mark();
    {
        brind::testing::UseClock use(clock);
        const DtJson click = {{"action", "click"}, {"x", 640}, {"y", 360}};
        EXPECT_EQ(error_of("desktop_sequence", {{"steps", {click, click, click}}}), "cancelled");
    }
    ASSERT_TRUE(clicks_arrived(from, 1));
    EXPECT_EQ(presses(from).size(), 1u);
    EXPECT_EQ(brind::testing::buttons_down(server_->display()), "0\n");
}

}  // namespace

namespace {

// Once the run's stop flag is up, no tool sends the X server a synthetic event.
TEST(DesktopToolsTrace, NothingGoesOutOnceTheRunIsStopped) {
    brind::testing::XServer server;
    ASSERT_TRUE(server.ready());
    brind::testing::XTrace trace(server.display());
    ASSERT_TRUE(trace.ready());
    brind::testing::UseDisplay use(trace.display());
    brind::testing::EscapeWatchThread watch(server.display());
    ASSERT_TRUE(brind::testing::EscapeWatchThread::watching());
    brind::testing::TempDir data("brind-desktop-trace");
    {
        brind::testing::DesktopToolsHarness h(data.path());
        auto picture = brind::desktop::capture_desktop_for_tool(h.env, h.ctx, {{"screen", "all"}}, 1280);
        ASSERT_TRUE(picture) << picture.error().message();
        h.ctx.stop->raise();
        const std::pair<const char*, nlohmann::json> calls[] = {
            {"desktop_click", {{"x", 100}, {"y", 100}}},
            {"desktop_click", nlohmann::json::object()},
            {"desktop_move", {{"x", 100}, {"y", 100}}},
            {"desktop_drag", {{"fromX", 10}, {"fromY", 10}, {"toX", 200}, {"toY", 200}}},
            {"desktop_draw", {{"points", {{10, 10}, {50, 50}}}}},
            {"desktop_scroll", {{"x", 100}, {"y", 100}}},
            {"desktop_type", {{"text", "abc"}}},
            {"desktop_keys", {{"keys", "ctrl+s"}}},
            {"desktop_sequence", {{"steps", {{{"action", "click"}, {"x", 1}, {"y", 1}}}}}},
        };
        for (const auto& [tool, args] : calls) {
            auto answer = brind::desktop::dispatch_desktop_tool(h.env, h.ctx, tool, args);
            ASSERT_FALSE(answer) << tool;
            EXPECT_EQ(answer.error().message(), "cancelled") << tool;
        }
        (void)brind::desktop::list_user_windows();  // a round trip: the log holds every request sent
        EXPECT_EQ(trace.fake_inputs(), 0u) << trace.log().substr(0, 2000);
        // The log does show the events of a run that goes on: the jump, the press, the release.
        h.ctx.stop = brind::runtime::make_cancel_token();
        ASSERT_TRUE(brind::desktop::dispatch_desktop_tool(h.env, h.ctx, "desktop_click", {{"x", 100}, {"y", 100}}));
        (void)brind::desktop::list_user_windows();
        EXPECT_EQ(trace.fake_inputs(), 3u);
    }
    server.kill_server();
    watch.join();
}

// With no project open the run works in the workspace folder: its desk pictures are kept in
// our data folder (not the session's runtime folder, emptied at logout, nor the user's
// documents), and that folder keeps only the newest.
TEST(DesktopToolsTrace, PicturesWithoutAProjectStayFewAndOutOfTheWorkspace) {
    std::unique_ptr<brind::testing::EscapeWatchThread> watch;
    brind::testing::XServer server;
    ASSERT_TRUE(server.ready());
    brind::testing::UseDisplay use(server.display());
    brind::testing::TempDir data("brind-desktop-loose");
    brind::testing::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", (data.path() / "runtime").c_str());
    std::filesystem::create_directories(data.path() / "runtime");
    const std::filesystem::path workspace = data.path() / "workspace";
    std::filesystem::create_directories(workspace);
    const std::filesystem::path loose = data.path() / ".brindlemarsh" / "screenshots";
    std::filesystem::create_directories(loose);
    // Older pictures already there, the oldest first.
    const auto now = std::filesystem::file_time_type::clock::now();
    for (std::size_t i = 0; i < brind::desktop::k_loose_pictures_kept; ++i) {
        const auto old = loose / ("screen-" + std::to_string(1000 + i) + ".jpg");
        ASSERT_TRUE(brind::files::write_file_plain(old, "x"));
        std::filesystem::last_write_time(old, now - std::chrono::hours(100 - i));
    }
    watch = std::make_unique<brind::testing::EscapeWatchThread>(server.display());
    ASSERT_TRUE(brind::testing::EscapeWatchThread::watching());
    {
        brind::testing::DesktopToolsHarness h(data.path());
        brind::state::Settings settings;
        settings.full_control = true;
        settings.workspace_dir = workspace.string();
        h.env.state = brind::state::AppState::create(std::move(settings), std::nullopt);
        h.ctx.workspace_root = workspace;
        const auto shot = brind::desktop::capture_desktop_for_tool(h.env, h.ctx, {{"screen", "1"}}, 1280);
        ASSERT_TRUE(shot) << shot.error().message();
        EXPECT_FALSE(std::filesystem::exists(workspace / ".brindlemarsh"));
        EXPECT_FALSE(std::filesystem::exists(data.path() / "runtime" / "brindlemarsh" / "screenshots"));
        std::size_t count = 0;
        for (const auto& e : std::filesystem::directory_iterator(loose)) count += e.path().extension() == ".jpg";
        EXPECT_EQ(count, brind::desktop::k_loose_pictures_kept);
        EXPECT_FALSE(std::filesystem::exists(loose / "screen-1000.jpg"));
        EXPECT_TRUE(std::filesystem::exists(loose / "screen-1001.jpg"));
    }
    server.kill_server();
    watch->join();
}

// A stop raised while computer use is being engaged (here while engagement waits for the
// Escape watch to start) is answered "cancelled" before the tool runs: a tool that has no
// stop check of its own (the focus tool) sends nothing, no synthetic event, no activation.
TEST(DesktopToolsTrace, AStopWhileEngagingCancelsBeforeTheTool) {
    // Declared first, so that a failed assertion ends the server before the watch is waited for.
    std::unique_ptr<brind::testing::EscapeWatchThread> watch;
    brind::testing::XServer server;
    ASSERT_TRUE(server.ready());
    brind::testing::XClient target(server.display(), {"--title", "Engaged target"});
    ASSERT_NE(target.window(), 0u);
    brind::testing::XTrace trace(server.display());
    ASSERT_TRUE(trace.ready());
    brind::testing::UseDisplay use(trace.display());
    brind::testing::TempDir data("brind-desktop-engaging");
    {
        brind::testing::DesktopToolsHarness h(data.path());
        brind::desktop::reset_input_watch_for_tests(true);
        brind::testing::HookedClock clock;
        std::atomic<bool> raised{false};
        clock.on_sleep = [&](std::chrono::milliseconds d) {
            if (d != brind::desktop::k_overlay_poll || raised.exchange(true)) return;
            h.ctx.stop->raise();
            watch = std::make_unique<brind::testing::EscapeWatchThread>(server.display());
        };
        {
            brind::testing::UseClock use_clock(clock);
            auto answer = brind::desktop::dispatch_desktop_tool(h.env, h.ctx, "desktop_focus", {{"window", "Engaged target"}});
            EXPECT_EQ(answer ? answer->dump() : answer.error().message(), "cancelled");
        }
        EXPECT_TRUE(raised.load());
        (void)brind::desktop::list_user_windows();  // a round trip: the log holds every request sent
        EXPECT_EQ(trace.fake_inputs(), 0u);
        EXPECT_EQ(trace.count("SendEvent"), 0u) << trace.log().substr(0, 3000);
    }
    server.kill_server();
    if (watch) watch->join();
}

}  // namespace

namespace {

// The user's own Escape, typed on a real keyboard device (Xephyr's), stops a long typing
// between two characters, and no key stays down.
TEST(DesktopToolsEscape, ARealEscapeStopsALongTypingAndLeavesNoKeyDown) {
    brind::testing::Nested nested;
    if (!nested.ready()) GTEST_SKIP() << "Xephyr in Xvfb could not start (xserver-xephyr, xdotool)";
    brind::testing::UseDisplay use(nested.inner());
    brind::testing::TempDir data("brind-desktop-escape");
    brind::testing::DesktopToolsHarness h(data.path());
    const brind::runtime::CancelToken stop = h.ctx.stop;
    brind::desktop::reset_input_watch_for_tests(true);
    auto watch = std::async(std::launch::async, [&] {
        brind::desktop::DesktopEnv watch_env;
        brind::desktop::watch_escape_on_x11(watch_env, {.display = nested.inner()}, [stop] { stop->raise(); });
    });
    ASSERT_TRUE(brind::testing::EscapeWatchThread::watching());

    // While the first characters that need a borrowed key are being bound, the user presses
    // Escape; typing goes on only once the watch has raised the run's stop flag.
    brind::testing::HookedClock clock;
    std::atomic<bool> pressed{false};
    clock.on_sleep = [&](std::chrono::milliseconds d) {
        if (d != brind::desktop::k_remap_wait || pressed.exchange(true)) return;
        EXPECT_TRUE(nested.press_outside());
        EXPECT_TRUE(eventually([&] { return stop->raised(); }, std::chrono::seconds(20)));
    };
    std::string text;
    for (int i = 0; i < 600; ++i) text += "\u20ac\u00e5";
    {
        brind::testing::UseClock use_clock(clock);
        EXPECT_EQ(h.error_of("desktop_type", {{"text", text}}), "cancelled");
    }
    EXPECT_TRUE(pressed.load());
    EXPECT_EQ(brind::testing::keys_down(nested.inner()), "\n");
    EXPECT_TRUE(brind::desktop::bound_spare_keycodes().empty());
    nested.kill_xephyr();
    watch.wait();
}

}  // namespace
