// The rules around the desk pictures that need no screen: the per-application tips, picture
// points and their reports, the screenshot's arguments and screen texts, and the pauses of
// desktop_wait on a manual clock.

#include "desktop/tools/app_tips.hpp"
#include "desktop/control/desk_pictures.hpp"
#include "desktop/tools/desktop_screenshot.hpp"
#include "desktop/tools/desktop_wait.hpp"
#include "desktop/tools/picture_points.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/clock.hpp"
#include "desktop/x_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace desk = brind::desktop;
using brind::testing::UseDisplay;

TEST(AppTips, ChosenOncePerTaskAndKind) {
    desk::AppTipsTable table;
    struct Case {
        std::uint64_t task;
        const char* app;
        const char* title;
        std::optional<std::string_view> tip;
    };
    const Case cases[] = {
        {1, "MSPAINT.EXE", "anything", desk::k_paint_tips},
        {1, "mspaint.exe", "again", std::nullopt},  // given in this task already
        {2, "C:\\Windows\\mspaint.exe", "x", desk::k_paint_tips},  // a new task
        {3, "", "Untitled - Paint", desk::k_paint_tips},
        {4, "", "Paintbrush", std::nullopt},
        {4, "", "File Explorer", desk::k_explorer_tip},
        {5, "  ApplicationFrameHost.exe ", "Calculator", desk::k_calculator_display_tip},
        {6, "applicationframehost.exe", "Settings", std::nullopt},
        {7, "calculator", "x", desk::k_calculator_tip},
        {7, "gnome-calculator", "x", std::nullopt},  // the same key
        {8, "gimp-2.10", "x", desk::k_drawing_tips},
        {8, "gim", "x", std::nullopt},
        {9, "org.gnome.Nautilus", "Home", desk::k_files_tip},
        {9, "Finder", "x", desk::k_finder_tip},
        {9, "explorer.exe", "x", desk::k_explorer_tip},
        {10, "wincalculator.exe", "Calculator", desk::k_calculator_display_tip},
        {11, "xterm", "calculator notes", std::nullopt},
    };
    for (const Case& c : cases) {
        std::lock_guard lock(table.mutex);
        const auto tip = desk::choose_app_tip(table, c.task, c.app, c.title);
        EXPECT_EQ(tip ? std::optional<std::string_view>(*tip) : std::nullopt, c.tip) << c.task << " " << c.app;
    }
}

TEST(AppTips, ThePaintTipsAreFrozen) {
    EXPECT_EQ(desk::k_paint_tips.size(), 674u);
    EXPECT_EQ(desk::k_drawing_tips.size(), 284u);
    EXPECT_EQ(desk::k_paint_tips,
              "Paint tips: (1) Shapes default to No fill and fill with Color 2 (outline = Color 1). (2) Right-clicking "
              "a color swatch does not set Color 2: click the 'Color 2' radio button first, and then the swatch, or "
              "draw the outlines and pour the color in, with the 'Fill' bucket. (3) The shape tools take a simple "
              "two-point drag from the top-left corner to the bottom-right corner. (4) Never press Escape after "
              "drawing a shape: in Windows 11 Paint, Escape deletes the uncommitted shape; commit it by clicking the "
              "next tool or anywhere outside its handles. (5) Avoid desktop_find while the 'Edit colors' dialog is "
              "open (it can stall); pick the standard swatches by their names instead.");
}

class PicturePoints : public ::testing::Test {
protected:
    void SetUp() override { desk::detail::reset_pictures_for_tests(); }
    void TearDown() override { desk::detail::reset_pictures_for_tests(); }
    // Publishes a picture of `covered` at `width` pixels as the last one.
    void publish(const char* key, const char* kind, desk::DeskRect covered, std::uint32_t width) {
        desk::PictureRequest r;
        r.image = brind::images::RgbImage{covered.width, covered.height,
                                          std::vector<std::uint8_t>(std::size_t(covered.width) * covered.height * 3)};
        r.key = key;
        r.short_description = std::string("shot ") + key;
        r.covered = covered;
        ASSERT_TRUE(desk::publish_desk_picture({}, project_.path(), r, width, {}, kind, "d"));
    }
    brind::testing::TempDir project_;
    UseDisplay no_display_{":999"};
};

TEST_F(PicturePoints, ReadOffTheLastPictureAndBack) {
    // 1280x720 of a 2560x1440 screen at (1920, 0).
    publish("monitor:2", "screen", {1920, 0, 2560, 1440}, 1280);
    const desk::LastPicture current = *desk::last_picture();
    struct Case {
        nlohmann::json args;
        std::string want;
    };
    const Case cases[] = {
        {{{"x", 640}, {"y", 360}}, "3200,720"},
        {{{"x", 1280}, {"y", 720}}, "4478,1438"},  // the far corner, off the outermost pixels
        {{{"x", 0}, {"y", 0}}, "1921,1"},
        {{{"x", 1281}, {"y", 5}},
         "the point (1281, 5) is outside the \"shot monitor:2\" picture, which is 1280x720 pixels. Call "
         "take_screenshot with target \"screen\" again and read the numbers off that image."},
        {{{"x", 0.25}, {"y", -1}},
         "the point (0.25, -1) is outside the \"shot monitor:2\" picture, which is 1280x720 pixels. Call "
         "take_screenshot with target \"screen\" again and read the numbers off that image."},
        {{{"x", 5}, {"y", "7"}}, "missing number 'y'"},
        {{{"y", 5}}, "missing number 'x'"},
        {nlohmann::json::array(), "missing number 'x'"},
    };
    for (const Case& c : cases) {
        auto point = desk::screen_point_from_args(current, c.args);
        const std::string got = point ? std::to_string(std::lround(point->first)) + "," +
                                            std::to_string(std::lround(point->second))
                                      : point.error().message();
        EXPECT_EQ(got, c.want) << c.args.dump();
    }
    using P = std::pair<std::int64_t, std::int64_t>;
    EXPECT_EQ(desk::picture_point_for_screen(3200, 720), (P{640, 360}));
    EXPECT_EQ(desk::picture_point_for_screen(100, 720), std::nullopt);  // another screen
    EXPECT_EQ(desk::control_report({"  OK ", "push button", "", 3190, 710, 20, 20}).dump(),
              R"({"at":[640,360],"name":"OK","role":"push button"})");
    EXPECT_EQ(desk::control_report({"Far", "label", "", 0, 0, 10, 10}).dump(), R"({"name":"Far","role":"label"})");
    // The pointer is at (0, 0) without a display: far left of the picture, negative.
    EXPECT_EQ(desk::pointer_report(current).dump(), R"({"x":-960.0,"y":0.0})");
    EXPECT_EQ(desk::pointer_report(std::nullopt).dump(), R"({"in":"screen pixels","x":0,"y":0})");

    // After a close-up, a point beyond it but inside the picture before is read in that one.
    publish("monitor:2", "closeup", {2000, 100, 400, 200}, 1280);
    auto closeup = desk::screen_point_from_args(*desk::last_picture(), {{"x", 600}, {"y", 300}});
    ASSERT_TRUE(closeup);
    EXPECT_EQ(*closeup, (std::pair<double, double>{3120, 600}));
}

TEST_F(PicturePoints, NarrowRectanglesMapToTheirMiddlePixel) {
    // Under 3 pixels there are no inner pixels to clamp to; the middle one is taken.
    struct Case {
        double value, scale;
        std::int32_t origin;
        std::uint32_t span;
        double want;
    };
    const Case cases[] = {{0, 1, 10, 2, 11},  {2, 1, 10, 2, 11}, {0, 1, 10, 1, 10},
                          {0, 1, 10, 0, 10},  {1, 1, 10, 3, 11}, {50, 1, 10, 3, 11},
                          {0.5, 1, 10, 4, 11}, {9, 1, 10, 4, 12}};
    for (const Case& c : cases)
        EXPECT_EQ(desk::desk_coordinate(c.value, c.scale, c.origin, c.span), c.want) << c.value << "/" << c.span;
    publish("window:5", "window", {300, 400, 2, 50}, 1280);
    auto point = desk::screen_point_from_args(*desk::last_picture(), {{"x", 2}, {"y", 25}});
    ASSERT_TRUE(point);
    EXPECT_EQ(*point, (std::pair<double, double>{301, 425}));
}

TEST(PictureReports, ButtonsChangeNotesAndActiveWindows) {
    struct Case {
        nlohmann::json args;
        std::string want;
    };
    const Case cases[] = {
        {nlohmann::json::object(), "left"},    {{{"button", ""}}, "left"},        {{{"button", 3}}, "left"},
        {{{"button", "right"}}, "right"},      {{{"button", "middle"}}, "middle"},
        {{{"button", "Right"}}, "unknown button 'Right'; use left, right or middle"},
        {{{"button", " left"}}, "unknown button ' left'; use left, right or middle"},
    };
    for (const Case& c : cases) {
        auto button = desk::mouse_button_from_args(c.args);
        EXPECT_EQ(button ? std::string(desk::mouse_button_name(*button)) : button.error().message(), c.want)
            << c.args.dump();
    }
    nlohmann::json result{{"ok", true}, {"note", "old"}};
    desk::add_screen_change_note(result, desk::EffectAnswer::cannot_tell);
    EXPECT_EQ(result.dump(), R"({"note":"old","ok":true})");
    desk::add_screen_change_note(result, desk::EffectAnswer::no_effect);
    EXPECT_EQ(result["screenChanged"], false);
    EXPECT_EQ(result["note"], desk::k_screen_change_note);
    desk::add_screen_change_note(result, desk::EffectAnswer::changed);
    EXPECT_EQ(result["screenChanged"], true);

    using S = std::optional<desk::ActiveWindowSnapshot>;
    const S doc = desk::ActiveWindowSnapshot{7, "notes.txt"}, edited = desk::ActiveWindowSnapshot{7, "notes.txt*"};
    EXPECT_TRUE(desk::active_window_changed(doc, edited));
    EXPECT_TRUE(desk::active_window_changed(doc, desk::ActiveWindowSnapshot{8, "notes.txt"}));
    EXPECT_FALSE(desk::active_window_changed(doc, doc));
    EXPECT_FALSE(desk::active_window_changed(std::nullopt, doc));
}

TEST(DesktopScreenshotArgs, RegionsAndScreenTexts) {
    struct Case {
        nlohmann::json args;
        std::string want;
    };
    auto shown = [](const brind::Result<std::optional<desk::PictureRegion>>& r) -> std::string {
        if (!r) return r.error().message();
        if (!*r) return "none";
        return brind::desktop::shortest_number((*r)->x) + "," + brind::desktop::shortest_number((*r)->y) + " " +
               brind::desktop::shortest_number((*r)->width) + "x" + brind::desktop::shortest_number((*r)->height);
    };
    const Case cases[] = {
        {nlohmann::json::object(), "none"},
        {nlohmann::json::array(), "none"},
        {{{"region", {{"x", 0}, {"y", 0}, {"w", 200}, {"h", 100}}}}, "0,0 200x100"},
        {{{"region", {{"x", -5}, {"y", 1.5}, {"width", 20}, {"w", 9}, {"height", 10}}}}, "-5,1.5 20x10"},
        {{{"region", {{"x", 0}, {"y", 0}, {"width", "20"}, {"w", 9}, {"height", 10}}}}, "0,0 9x10"},
        {{{"region", {{"x", "10"}, {"y", 0}, {"width", 20}, {"height", 10}}}}, "region needs a number 'x'"},
        {{{"region", {{"x", 1}, {"y", 0}, {"w", "20"}, {"height", 10}}}}, "region needs a number 'width'"},
        {{{"region", {{"x", 1}, {"y", 0}, {"width", 20}}}}, "region needs a number 'height'"},
        {{{"region", {{"x", 1}, {"y", 0}, {"width", 0}, {"height", 10}}}}, "region needs a positive width and height"},
        {{{"region", {1, 2, 3, 4}}}, std::string(desk::k_region_not_object_text)},
        {{{"region", nullptr}}, std::string(desk::k_region_not_object_text)},
    };
    for (const Case& c : cases) EXPECT_EQ(shown(desk::region_from_args(c.args)), c.want) << c.args.dump();

    const std::vector<desk::ScreenInfo> screens = {
        {7, "Screen 1", 1, 1.0, 0, 0, 1920, 1080, false},
        {3, "Screen 2 (main, DELL U2720Q)", 2, 1.0, 1920, 0, 2560, 1440, true},
        {9, "Screen 3", 3, 1.0, 4480, 0, 1280, 1024, false},
    };
    struct ScreenCase {
        const char* text;
        std::optional<std::uint32_t> id;  // nothing: all screens
    };
    const ScreenCase screen_cases[] = {
        {"", 3},         {" ALL ", std::nullopt}, {"both", std::nullopt}, {"*", std::nullopt},
        {"Desk", std::nullopt}, {"everything", std::nullopt}, {"2", 3}, {"+3", 9}, {"0", 3},
        {"-1", 3},       {"4", 3},                 {"monitor:9", 9},       {"monitor: +7 ", 7},
        {"monitor:5", 3}, {"dell", 3},             {"screen 3", 9},         {"+", 3},
    };
    for (const ScreenCase& c : screen_cases) {
        const auto chosen = desk::screen_for_text(screens, c.text);
        EXPECT_EQ(chosen ? std::optional(chosen->id) : std::nullopt, c.id) << "'" << c.text << "'";
    }
    std::vector<desk::ScreenInfo> no_primary = screens;
    no_primary[1].primary = false;
    EXPECT_EQ(desk::screen_for_text(no_primary, "")->id, 7u);
}

TEST(DesktopScreenshotArgs, RefusedWithoutTheAppWindowOrFullControl) {
    brind::tools::ToolContext ctx;
    desk::DesktopEnv env;
    auto refused = desk::capture_desktop_for_tool(env, ctx, {{"screen", "1"}}, 1280);
    EXPECT_EQ(refused.error().message(), desk::k_needs_app_window_text);
    EXPECT_FALSE(brind::tools::computer_use_active.load());
}

class DesktopWaitClock : public ::testing::Test {
protected:
    void SetUp() override {
        desk::detail::reset_pictures_for_tests();
        brind::runtime::set_clock_for_tests(&clock_);
        ctx_.stop = brind::runtime::make_cancel_token();
    }
    void TearDown() override { brind::runtime::set_clock_for_tests(nullptr); }
    std::chrono::milliseconds spent(const std::chrono::steady_clock::time_point& from) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.mono() - from);
    }
    brind::runtime::ManualClock clock_;
    brind::tools::ToolContext ctx_;
    UseDisplay no_display_{":999"};
    desk::DesktopEnv env_;
};

TEST_F(DesktopWaitClock, PausesAreClampedAndReadNothingElse) {
    struct Case {
        nlohmann::json args;
        std::int64_t waited;
    };
    const Case cases[] = {{{{"ms", 25000}}, 10000}, {{{"ms", 0}}, 0}, {{{"ms", "300"}, {"window", "xterm"}}, 300}};
    for (const Case& c : cases) {
        const auto start = clock_.mono();
        auto out = desk::desktop_wait(env_, ctx_, c.args);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(spent(start).count(), c.waited);
        EXPECT_EQ((*out)["did"], "waited " + std::to_string(c.waited) + " ms");
        EXPECT_FALSE(out->contains("appeared"));
        EXPECT_TRUE(out->contains("state"));
    }
    {
        desk::InDesktopSequenceScope in_sequence;
        EXPECT_TRUE((*desk::desktop_wait(env_, ctx_, {{"ms", 1}}))["state"].is_null());
    }
    EXPECT_FALSE(desk::in_desktop_sequence());
}

TEST_F(DesktopWaitClock, WhatToWaitForAndTimeouts) {
    EXPECT_EQ(desk::desktop_wait(env_, ctx_, {{"change", false}}).error().message(), desk::k_wait_for_what_text);
    EXPECT_EQ(desk::desktop_wait(env_, ctx_, {{"window", "  "}}).error().message(), desk::k_wait_for_what_text);
    EXPECT_EQ(desk::desktop_wait(env_, ctx_, {{"change", true}}).error().message(), desk::k_nothing_looked_at_text);
    // No display: the window never shows; the time-outs are held to 200..15000 ms.
    struct Case {
        std::uint64_t timeout;
        std::int64_t least, most;
    };
    const Case cases[] = {{50, 200, 320}, {60000, 15000, 15120}};
    for (const Case& c : cases) {
        const auto start = clock_.mono();
        auto out = desk::desktop_wait(env_, ctx_, {{"window", "xterm"}, {"change", false}, {"timeoutMs", c.timeout}});
        ASSERT_TRUE(out);
        EXPECT_GE(spent(start).count(), c.least);
        EXPECT_LE(spent(start).count(), c.most);
        EXPECT_EQ((*out)["did"], "waited " + std::to_string(spent(start).count()) + " ms: nothing changed");
        EXPECT_EQ((*out)["appeared"], false);
        EXPECT_EQ((*out)["changed"], false);
        EXPECT_EQ((*out)["note"], desk::k_nothing_moved_note);
    }
    ctx_.stop->raise();
    EXPECT_EQ(desk::desktop_wait(env_, ctx_, {{"window", "xterm"}}).error().message(), desk::k_wait_cancelled_text);
}

// A stop during a long pause ends it within one slice, on the real clock.
TEST(DesktopWait, AStopEndsALongPause) {
    brind::tools::ToolContext ctx;
    ctx.stop = brind::runtime::make_cancel_token();
    desk::DesktopEnv env;
    UseDisplay no_display(":999");
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ctx.stop->raise();
    });
    auto out = desk::desktop_wait(env, ctx, {{"ms", 10000}});
    stopper.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), desk::k_wait_cancelled_text);
}

}  // namespace
