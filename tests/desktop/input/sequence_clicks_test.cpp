// Sequence clicks and the pointer glide on a real Xvfb with openbox, read back by the input
// recorder and xdotool; the reaction wait timed on a manual clock; the words for what a step
// did.

#include "desktop/control/desktop_env.hpp"
#include "desktop/input_fixture.hpp"
#include "desktop/input/pointer_input.hpp"
#include "desktop/input/sequence_clicks.hpp"
#include "tools/call/tool_context.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <mutex>

namespace sequence_clicks_cases {

namespace desktop = brind::desktop;
namespace runtime = brind::runtime;
using brind::testing::eventually;
using brind::testing::RawX;
using brind::testing::x_tool;

// A manual clock that keeps the length of every sleep.
class SleepLog : public runtime::ManualClock {
public:
    bool sleep_for(std::chrono::milliseconds d, const runtime::CancelFlag* cancel) const override {
        {
            std::lock_guard lock(mutex_);
            sleeps_.push_back(int(d.count()));
        }
        return ManualClock::sleep_for(d, cancel);
    }
    std::vector<int> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<int> sleeps_;
};

// Computer use engaged with the overlay page ready for one case.
class Engaged {
public:
    Engaged() {
        brind::tools::computer_use_active = true;
        desktop::overlay_page_ready = true;
    }
    ~Engaged() {
        brind::tools::computer_use_active = false;
        desktop::overlay_page_ready = false;
    }
};

class SequenceClicks : public brind::testing::OnRecorderDesktop<SequenceClicks> {
public:
    static std::string recorder_geometry() { return "1000x600+0+0"; }

protected:
    void SetUp() override {
        OnRecorderDesktop::SetUp();
        if (HasFatalFailure()) return;
        // The window is up once its pad sees the pointer move.
        int n = 0;
        ASSERT_TRUE(eventually([&] {
            EXPECT_TRUE(desktop::move_pointer_to(60 + n++ % 2, 300));
            return !recorder().events(0, "motion").empty();
        }));
    }
    static std::string location() { return x_tool(display(), {"xdotool", "getmouselocation"}); }
    static desktop::SequenceClickTarget at(const char* name, int left, int top) {
        return {desktop::ListedControl{.name = name, .role = "button", .left = left, .top = top, .width = 40,
                                       .height = 20},
                std::nullopt};
    }
};

TEST_F(SequenceClicks, ThreeClicksGiveThreeResultsAndOnlyAFinalStepWithoutAPictureWaits) {
    for (bool screenshot : {false, true}) {
        SCOPED_TRACE(screenshot);
        const std::size_t from = recorder().mark();
        // Real pauses: the recorder reads a button's place only when it gets to the event.
        std::mutex mutex;
        std::vector<int> slept;
        brind::testing::HookedClock clock;
        clock.on_sleep = [&](std::chrono::milliseconds d) {
            std::lock_guard lock(mutex);
            slept.push_back(int(d.count()));
        };
        brind::testing::UseClock use(clock);
        desktop::ActionSequenceScope sequence;  // jumps: no glide pauses among the sleeps
        brind::tools::ToolContext tool;
        tool.stop = runtime::make_cancel_token();
        const desktop::DesktopEnv env;
        const desktop::SequenceClickContext ctx{&tool, &env, 2, 5, screenshot, "Recorder"};
        const desktop::SequenceClickTarget targets[] = {at("A", 100, 300), at("B", 300, 300), at("C", 500, 300)};
        nlohmann::json results = nlohmann::json::array();
        auto ran = desktop::run_sequence_clicks(ctx, targets, results);
        ASSERT_TRUE(ran.has_value()) << ran.error().message();
        EXPECT_EQ(*ran, 3u);
        EXPECT_EQ(results, nlohmann::json::parse(R"([
            {"action": "click", "did": "left click on button \"A\" in \"Recorder\""},
            {"action": "click", "did": "left click on button \"B\" in \"Recorder\""},
            {"action": "click", "did": "left click on button \"C\" in \"Recorder\""}])"));
        ASSERT_TRUE(eventually([&] { return recorder().events(from, "button").size() >= 6; }));
        const auto buttons = recorder().events(from, "button");
        ASSERT_EQ(buttons.size(), 6u);
        for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(buttons[i]["x"], 120 + 200 * int(i / 2));
        // Press and release pauses for each click; the polls of the reaction wait only after
        // the third, and only without a picture to follow.
        const std::vector<int> clicks = {45, 35, 45, 35, 45, 35};
        const auto sleeps = [&] {
            std::lock_guard lock(mutex);
            return slept;
        }();
        ASSERT_GE(sleeps.size(), clicks.size());
        EXPECT_EQ(std::vector<int>(sleeps.begin(), sleeps.begin() + 6), clicks);
        const std::vector<int> polls(sleeps.begin() + 6, sleeps.end());
        if (screenshot) {
            EXPECT_TRUE(polls.empty());
        } else {
            ASSERT_FALSE(polls.empty());
            for (int p : polls) EXPECT_LE(p, desktop::k_reaction_poll.count());
        }
        EXPECT_FALSE(desktop::skip_reaction_wait());  // the mark is put back
    }
}

TEST_F(SequenceClicks, AnActedControlIsOnlyShownAndAFailingClickEndsTheRun) {
    Engaged engaged;
    desktop::ActionSequenceScope sequence;
    RawX raw(display());
    const std::uint32_t own = raw.create_window(600, 300, 200, 100);
    raw.set_u32s(own, "_NET_WM_PID", {static_cast<std::uint32_t>(::getpid())});
    xcb_map_window(raw.get(), own);
    raw.sync();
    ASSERT_TRUE(eventually([&] { return desktop::point_on_own_x11_window(700, 350); }));

    const std::size_t from = recorder().mark();
    const auto clicks_before = desktop::overlay_click().clicks;
    brind::tools::ToolContext tool;
    tool.stop = runtime::make_cancel_token();
    const desktop::SequenceClickContext ctx{&tool, nullptr, 0, 3, true, "Recorder"};
    auto acted = at("Bold", 200, 200);
    acted.acted = desktop::ControlOutcome{"toggled on", desktop::ClickOutcome::invoked};
    const desktop::SequenceClickTarget targets[] = {acted, at("Own", 680, 340), at("Never", 100, 400)};
    nlohmann::json results = nlohmann::json::array();
    auto ran = desktop::run_sequence_clicks(ctx, targets, results);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().message(), desktop::k_own_window_point_text);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["did"], "toggled on button \"Bold\" in \"Recorder\"");
    EXPECT_EQ(desktop::overlay_click().clicks, clicks_before + 1);
    EXPECT_EQ(location().substr(0, 12), "x:220 y:210 ");  // the glide to the acted control
    EXPECT_TRUE(recorder().events(from, "button").empty());
    xcb_destroy_window(raw.get(), own);
    raw.sync();
}

TEST_F(SequenceClicks, NoGlideOffEveryScreenOnItsOwnWindowOrWithoutTheOverlay) {
    RawX raw(display());
    const std::uint32_t own = raw.create_window(600, 300, 200, 100);
    raw.set_u32s(own, "_NET_WM_PID", {static_cast<std::uint32_t>(::getpid())});
    xcb_map_window(raw.get(), own);
    raw.sync();
    ASSERT_TRUE(eventually([&] { return desktop::point_on_own_x11_window(700, 350); }));
    ASSERT_TRUE(desktop::move_pointer_to(50, 50));
    const auto screens = desktop::all_screens_rect();
    {
        Engaged engaged;
        for (auto [x, y] : {std::pair{-1.0, 100.0}, std::pair{double(screens.width), 100.0},
                            std::pair{100.0, double(screens.height)}, std::pair{700.0, 350.0}}) {
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
            desktop::glide_pointer_to(runtime::make_cancel_token(), x, y);
            EXPECT_EQ(location().substr(0, 10), "x:50 y:50 ");
        }
    }
    desktop::glide_pointer_to(runtime::make_cancel_token(), 300, 300);  // the overlay is not up
    EXPECT_EQ(location().substr(0, 10), "x:50 y:50 ");
    {
        Engaged engaged;
        desktop::glide_pointer_to(runtime::make_cancel_token(), 0, 0);  // the top-left edge is on screen
        EXPECT_EQ(location().substr(0, 8), "x:0 y:0 ");
    }
    xcb_destroy_window(raw.get(), own);
    raw.sync();
}

TEST(ControlActionWords, EachKindAsTheAgentReadsIt) {
    const desktop::ListedControl save{.name = "Save", .role = "button"};
    struct Case {
        desktop::ControlOutcome outcome;
        desktop::MouseButton button;
        int clicks;
        const char* text;
    };
    const Case cases[] = {
        {{"invoked", desktop::ClickOutcome::invoked}, desktop::MouseButton::left, 1,
         "invoked button \"Save\" in \"Editor\""},
        {{"toggled on", desktop::ClickOutcome::invoked_late}, desktop::MouseButton::left, 1,
         "toggled on button \"Save\" in \"Editor\" - it is still busy, most likely a dialog it opened"},
        {{"", desktop::ClickOutcome::clicked}, desktop::MouseButton::left, 1, "left click on button \"Save\" in \"Editor\""},
        {{"", desktop::ClickOutcome::clicked}, desktop::MouseButton::right, 2,
         "right click x2 on button \"Save\" in \"Editor\""},
        {{"", desktop::ClickOutcome::clicked}, desktop::MouseButton::middle, 3,
         "middle click x3 on button \"Save\" in \"Editor\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(desktop::describe_control_action(save, c.outcome, c.button, c.clicks, "Editor"), c.text);
}

TEST(ReactionWait, ReturnsAtOnceWhenSkippedAndPollsAtMostItsLimitOtherwise) {
    brind::testing::UseDisplay no_display("");
    SleepLog clock;
    brind::testing::UseClock use(clock);
    {
        desktop::SkipReactionWaitScope skip(true);
        EXPECT_FALSE(desktop::wait_for_reaction(nullptr).active_window);
        EXPECT_TRUE(clock.sleeps().empty());
    }
    // No display and no picture test: nothing can react, so the whole limit is polled.
    desktop::DesktopEnv env;
    int asked = 0;
    env.picture_changed = [&] { return ++asked == 5; };
    auto seen = desktop::wait_for_reaction(&env);
    EXPECT_TRUE(seen.picture);
    EXPECT_EQ(clock.sleeps(), (std::vector<int>{25, 25, 25, 25, 25}));
    auto none = desktop::wait_for_reaction(nullptr);
    EXPECT_FALSE(none.picture || none.active_window);
    int total = 0;
    for (int s : clock.sleeps()) total += s;
    EXPECT_EQ(total, 125 + 320);
}

}  // namespace sequence_clicks_cases
