// The pointer on a real Xvfb with openbox, read back by the input recorder's pad and by
// xdotool: eased glides and jumps, rounding and clamping, clicks on a control, a stop between
// clicks, held buttons, and the refusal to click this program's own window.

#include "desktop/control/desktop_env.hpp"
#include "desktop/input_fixture.hpp"
#include "desktop/input/pointer_input.hpp"
#include "desktop/display/synthetic_input.hpp"
#include "tools/call/tool_context.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>

namespace {

namespace desktop = brind::desktop;
using brind::testing::buttons_down;
using brind::testing::eventually;
using brind::testing::HookedClock;
using brind::testing::InputRecorder;
using brind::testing::RawX;
using brind::testing::UseClock;
using brind::testing::UseDisplay;
using brind::testing::x_tool;
using brind::testing::XServer;

// Computer use engaged and the overlay page ready (or not) for one case.
class GlideFlags {
public:
    explicit GlideFlags(bool ready) {
        brind::tools::computer_use_active = true;
        desktop::overlay_page_ready = ready;
    }
    ~GlideFlags() {
        brind::tools::computer_use_active = false;
        desktop::overlay_page_ready = false;
    }
};

class Pointer : public brind::testing::OnRecorderDesktop<Pointer> {
public:
    static std::string recorder_geometry() { return "1240x760+0+0"; }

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

    // Jumps to the point and waits until the recorder saw it; the mark after it.
    static std::size_t jump_to(int x, int y) {
        EXPECT_TRUE(desktop::move_pointer_to(x, y));
        EXPECT_TRUE(eventually([&] {
            auto motion = recorder().events(0, "motion");
            return !motion.empty() && motion.back()["x"] == x && motion.back()["y"] == y;
        }));
        return recorder().mark();
    }
    static std::string location() { return x_tool(display(), {"xdotool", "getmouselocation"}); }
};

TEST_F(Pointer, GlidesAtTheEasedPositions) {
    GlideFlags flags(true);
    for (const auto& [distance, steps] : {std::pair{45, 3}, std::pair{200, 7}, std::pair{1000, 12}}) {
        SCOPED_TRACE(distance);
        const std::size_t from = jump_to(100, 400);
        ASSERT_TRUE(desktop::move_pointer_smoothly(brind::runtime::make_cancel_token(), 100, 400, 100 + distance, 400));
        ASSERT_TRUE(eventually([&] {
            auto motion = recorder().events(from, "motion");
            return !motion.empty() && motion.back()["x"] == 100 + distance;
        }));
        std::vector<int> seen, eased;
        for (const auto& e : recorder().events(from, "motion")) seen.push_back(e["x"]);
        for (int i = 1; i <= steps; ++i) eased.push_back(int(std::lround(100 + distance * desktop::glide_ease(i, steps))));
        EXPECT_EQ(seen, eased);
    }
}

// A drag whose motion fails for another reason than a stop (the portal or the X server
// refusing a step) still lifts its button: nothing is left held, on the server or in the record.
TEST_F(Pointer, ADragWhoseMotionFailsLiftsTheButton) {
    jump_to(200, 400);
    std::string held_mid_drag;
    const auto dragged = desktop::with_left_button_held(brind::runtime::make_cancel_token(), [&]() -> brind::Result<void> {
        if (auto moved = desktop::move_pointer_to(260, 420); !moved) return moved;
        held_mid_drag = buttons_down(display());
        return brind::fail(std::string("the pointer could not move"));
    });
    ASSERT_FALSE(dragged);
    EXPECT_EQ(dragged.error().message(), "the pointer could not move");
    EXPECT_EQ(held_mid_drag, "256\n");  // the left button was down for the motion
    EXPECT_TRUE(desktop::held_buttons().empty());
    EXPECT_EQ(buttons_down(display()), "0\n");
}

TEST_F(Pointer, JumpsWithoutTheOverlayPageAndRoundsAndClamps) {
    GlideFlags flags(false);
    const std::size_t from = jump_to(100, 400);
    ASSERT_TRUE(desktop::move_pointer_smoothly(nullptr, 100, 400, 900, 400));
    ASSERT_TRUE(eventually([&] { return !recorder().events(from, "motion").empty(); }));
    ASSERT_TRUE(desktop::move_pointer_to(10.5, 300.4));
    EXPECT_EQ(location().substr(0, 12), "x:11 y:300 s");
    const auto moves = recorder().events(from, "motion");
    ASSERT_FALSE(moves.empty());
    EXPECT_EQ(moves.front()["x"], 900);
    ASSERT_TRUE(desktop::move_pointer_to(-10.5, 300));
    EXPECT_EQ(location().substr(0, 11), "x:0 y:300 s");
    ASSERT_TRUE(desktop::move_pointer_to(40000, 300));
    EXPECT_EQ(location().substr(0, 14), "x:1279 y:300 s");
}

TEST_F(Pointer, DoubleClickOnAControl) {
    (void)jump_to(100, 400);
    const std::size_t from = recorder().mark();
    brind::tools::ToolContext ctx;
    ctx.stop = brind::runtime::make_cancel_token();
    const desktop::ListedControl control{.name = "OK", .role = "button", .left = 400, .top = 300, .width = 101,
                                         .height = 50};
    ASSERT_TRUE(desktop::click_at_point(ctx, control, desktop::MouseButton::left, 2));
    ASSERT_TRUE(eventually([&] { return recorder().events(from, "button").size() >= 4; }));
    const auto buttons = recorder().events(from, "button");
    ASSERT_EQ(buttons.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(buttons[i]["press"], i % 2 == 0);
        EXPECT_EQ(buttons[i]["button"], 1);
        EXPECT_EQ(buttons[i]["x"], 451);  // 400 + 50.5, rounded half away from zero
        EXPECT_EQ(buttons[i]["y"], 325);
    }
    EXPECT_TRUE(desktop::held_buttons().empty());
}

TEST_F(Pointer, StopBetweenTheClicksOfATripleClick) {
    auto stop = brind::runtime::make_cancel_token();
    HookedClock clock;
    clock.on_sleep = [&](std::chrono::milliseconds d) {
        if (d == desktop::k_click_hold) stop->raise();
    };
    UseClock use(clock);
    const std::size_t from = jump_to(300, 500);
    brind::tools::ToolContext ctx;
    ctx.stop = stop;
    const desktop::ListedControl control{.name = "Go", .role = "button", .left = 300, .top = 500, .width = 0,
                                         .height = 0};
    auto clicked = desktop::click_at_point(ctx, control, desktop::MouseButton::right, 3);
    ASSERT_FALSE(clicked);
    EXPECT_EQ(clicked.error().message(), "cancelled");
    EXPECT_TRUE(desktop::held_buttons().empty());
    EXPECT_EQ(buttons_down(display()), "0\n");
    ASSERT_TRUE(eventually([&] { return recorder().events(from, "button").size() >= 2; }));
    (void)jump_to(310, 500);  // everything sent before it has arrived
    const auto buttons = recorder().events(from, "button");
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[0]["button"], 3);
    EXPECT_EQ(buttons[0]["press"], true);
    EXPECT_EQ(buttons[1]["press"], false);
}

TEST_F(Pointer, OneButtonPressedTwiceIsHeldOnce) {
    (void)jump_to(200, 500);
    ASSERT_TRUE(desktop::press_mouse_button(desktop::MouseButton::middle, true));
    ASSERT_TRUE(desktop::press_mouse_button(desktop::MouseButton::middle, true));
    EXPECT_EQ(desktop::held_buttons(), std::vector{desktop::MouseButton::middle});
    ASSERT_TRUE(desktop::press_mouse_button(desktop::MouseButton::middle, false));
    EXPECT_TRUE(desktop::held_buttons().empty());
    EXPECT_EQ(buttons_down(display()), "0\n");
}

TEST_F(Pointer, AStopBeforeAGlideStepReleasesWhatIsHeld) {
    const std::size_t from = jump_to(500, 500);
    ASSERT_TRUE(desktop::press_mouse_button(desktop::MouseButton::left, true));
    auto stop = brind::runtime::make_cancel_token();
    stop->raise();
    auto glided = desktop::glide_pointer(5, std::chrono::milliseconds(0), stop, 500, 500, 700, 500);
    ASSERT_FALSE(glided);
    EXPECT_EQ(glided.error().message(), "cancelled");
    EXPECT_TRUE(desktop::held_buttons().empty());
    EXPECT_EQ(buttons_down(display()), "0\n");
    (void)jump_to(520, 500);
    for (const auto& e : recorder().events(from, "motion")) EXPECT_NE(e["x"], 700);
}

TEST_F(Pointer, NeverClicksItsOwnWindow) {
    RawX raw(display());
    const std::uint32_t own = raw.create_window(600, 300, 200, 100);
    raw.set_u32s(own, "_NET_WM_PID", {static_cast<std::uint32_t>(::getpid())});
    raw.set_text(own, "_NET_WM_NAME", "Brindlemarsh");
    xcb_map_window(raw.get(), own);
    raw.sync();
    ASSERT_TRUE(eventually([&] { return desktop::point_on_own_x11_window(700, 350); }));
    const std::size_t from = jump_to(100, 600);
    brind::tools::ToolContext ctx;
    const desktop::ListedControl control{.name = "x", .role = "button", .left = 650, .top = 320, .width = 100,
                                         .height = 60};
    auto clicked = desktop::click_at_point(ctx, control, desktop::MouseButton::left, 1);
    ASSERT_FALSE(clicked);
    EXPECT_EQ(clicked.error().message(), desktop::k_own_window_point_text);
    (void)jump_to(110, 600);
    EXPECT_EQ(recorder().events(from, "button").size(), 0u);
    EXPECT_EQ(recorder().events(from, "motion").size(), 1u);  // the jump of this case only
    xcb_destroy_window(raw.get(), own);
    raw.sync();
}

}  // namespace
