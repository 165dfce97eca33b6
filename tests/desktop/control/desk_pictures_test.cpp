// The desk pictures: the signature and its change rule, the close-up slot, which picture
// points are read off, the mixed-scaling refusal, and the two-screen example end to end on a
// 3200x1080 Xvfb whose root is cut into the two screens.

#include "desktop/control/desk_pictures.hpp"
#include "desktop/control/overlay.hpp"
#include "fixtures/temp_dir.hpp"
#include "desktop/picture_fixture.hpp"
#include "platform/clock.hpp"
#include "platform/raster.hpp"
#include "tools/call/tool_context.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace {

namespace desk = brind::desktop;
using brind::testing::TempDir;
using brind::testing::UseDisplay;
using brind::testing::XServer;

desk::PictureRequest dp_request(std::string key, std::uint32_t width, std::uint32_t height) {
    desk::PictureRequest r;
    r.image = brind::images::RgbImage{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3, 90)};
    r.key = std::move(key);
    r.short_description = r.key;
    r.covered = {0, 0, width, height};
    return r;
}

std::string dp_read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class DeskPictures : public ::testing::Test {
protected:
    void SetUp() override {
        desk::detail::reset_pictures_for_tests();
        desk::detail::reset_overlay_for_tests();
    }
    void TearDown() override {
        desk::detail::reset_pictures_for_tests();
        desk::detail::reset_overlay_for_tests();
    }
};

TEST_F(DeskPictures, SignatureGridAndTheChangeRule) {
    EXPECT_EQ(desk::picture_signature({}), std::vector<std::uint8_t>(desk::k_signature_bytes, 0));
    // A picture and the same picture at twice its size give one signature.
    brind::images::RgbImage small{96, 54, {}}, big{192, 108, {}};
    for (std::uint32_t y = 0; y < 54; ++y)
        for (std::uint32_t x = 0; x < 96; ++x) {
            const std::uint8_t px[3] = {std::uint8_t(x * 2), std::uint8_t(y * 4), std::uint8_t(x + y)};
            small.rgb.insert(small.rgb.end(), px, px + 3);
        }
    big.rgb.resize(192 * 108 * 3);
    for (std::uint32_t y = 0; y < 108; ++y)
        for (std::uint32_t x = 0; x < 192; ++x)
            std::copy_n(small.rgb.begin() + std::ptrdiff_t(((y / 2) * 96 + x / 2) * 3), 3,
                        big.rgb.begin() + std::ptrdiff_t((y * 192 + x) * 3));
    EXPECT_EQ(desk::picture_signature(small), desk::picture_signature(big));
    EXPECT_EQ(desk::picture_signature(small)[0], (77 * 0 + 150 * 0 + 29 * 0) / 256);

    const std::vector<std::uint8_t> base(desk::k_signature_bytes, 20);
    auto off = [&](std::size_t count, int by) {
        auto s = base;
        for (std::size_t i = 0; i < count; ++i) s[(i * 7) % s.size()] = std::uint8_t(20 + by);  // distinct places
        return s;
    };
    struct Case {
        std::size_t count;
        int by;
        bool same;
    };
    const Case cases[] = {{3, 200, true}, {4, 9, false}, {5000, 8, true}, {0, 0, true}, {4, 200, false}};
    for (const Case& c : cases) EXPECT_EQ(desk::signatures_match(base, off(c.count, c.by)), c.same) << c.count << "x" << c.by;
    EXPECT_FALSE(desk::signatures_match({}, {}));
    EXPECT_FALSE(desk::signatures_match(base, std::vector<std::uint8_t>(10, 20)));
}

TEST_F(DeskPictures, TheCloseUpSlotKeepsTheLastPictureThatWasNotOne) {
    UseDisplay none(":999");  // the pointer reads as (0, 0)
    TempDir project;
    auto publish = [&](const char* key, const char* kind) {
        auto r = desk::publish_desk_picture({}, project.path(), dp_request(key, 640, 400), 1280, {}, kind, "d");
        ASSERT_TRUE(r) << r.error().message();
    };
    auto before_key = [] {
        auto b = desk::picture_before_closeup();
        return b ? b->key : std::string("(empty)");
    };
    EXPECT_FALSE(desk::current_picture());
    EXPECT_EQ(desk::current_picture().error().message(), desk::k_no_look_yet_text);
    struct Step {
        const char* key;
        const char* kind;
        const char* before;
    };
    const Step steps[] = {{"monitor:1", "screen", "(empty)"},      {"monitor:1", "closeup", "monitor:1"},
                          {"monitor:2", "closeup", "monitor:1"},   {"window:7", "window", "(empty)"},
                          {"window:7", "window-closeup", "window:7"}, {"desk", "desk", "(empty)"}};
    for (const Step& s : steps) {
        publish(s.key, s.kind);
        EXPECT_EQ(desk::last_picture()->key, s.key);
        EXPECT_EQ(before_key(), s.before) << s.kind;
    }
    // A first close-up with no picture before it leaves the slot empty.
    desk::detail::reset_pictures_for_tests();
    publish("monitor:1", "closeup");
    EXPECT_EQ(before_key(), "(empty)");
    // A picture exactly as wide as the limit keeps its size; a wider one is scaled in proportion.
    auto same = desk::publish_desk_picture({}, project.path(), dp_request("desk", 1280, 700), 1280, {}, "desk", "d");
    ASSERT_TRUE(same);
    EXPECT_EQ((*same)["width"], 1280);
    EXPECT_EQ((*same)["height"], 700);
    EXPECT_EQ((*same)["scale"], 1.0);
    auto wide = desk::publish_desk_picture({}, project.path(), dp_request("desk", 3000, 1001), 1280, {}, "desk", "d");
    ASSERT_TRUE(wide);
    EXPECT_EQ((*wide)["height"], 427);  // round(1280 x 1001 / 3000) = round(427.09)
    auto jpeg = brind::raster::read_size(dp_read((*wide)["path"].get<std::string>()));
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->width, 1280u);
}

TEST_F(DeskPictures, PointsAreReadOffThePictureThatHoldsThemAll) {
    const desk::LastPicture closeup{"monitor:1", "close", 100, 100, 200, 100, 400, 200};
    const desk::LastPicture full{"monitor:1", "full", 0, 0, 1920, 1080, 1280, 720};
    struct Case {
        std::vector<std::pair<double, double>> points;
        bool with_before;
        const char* chosen;
    };
    const Case cases[] = {
        {{{400, 200}}, true, "close"},               // the far corner fits
        {{{401, 200}}, true, "full"},                // a pixel beyond: the picture before
        {{{401, 200}}, false, "close"},              // nothing before: the current one
        {{{10, 10}, {1300, 10}}, true, "close"},     // fits neither: the current one
        {{{std::nan(""), 10}}, true, "close"},       // not a number fits nowhere
        {{{-0.0, 0}, {1280, 720}}, true, "full"},
    };
    for (const Case& c : cases) {
        const std::optional<desk::LastPicture> before = c.with_before ? std::optional(full) : std::nullopt;
        EXPECT_EQ(desk::picture_for_points(closeup, before, c.points).short_description, c.chosen);
    }
}

TEST_F(DeskPictures, MixedScalingRefusesTheWholeDeskBeforeAnyCapture) {
    bool captured = false;
    desk::DesktopEnv env;
    env.monitors = [] { return brind::Result<std::vector<desk::MonitorInfo>>(brind::testing::two_screens(1.25)); };
    env.capture_monitor = [&](const desk::MonitorInfo&) -> brind::Result<brind::images::RgbImage> {
        captured = true;
        return brind::fail("no");
    };
    auto screens = desk::list_screens(env);
    ASSERT_TRUE(screens);
    TempDir project;
    auto refused = desk::capture_whole_desk(env, nullptr, project.path(), *screens, 1280);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "these screens use different display scaling (1: 1x, 2: 1.25x), so one picture of the whole desk would "
              "stretch one screen against the other and the model's numbers would land on the wrong pixels. Look at one "
              "screen at a time instead: screen \"1\", \"2\", and so on.");
    EXPECT_FALSE(captured);
    EXPECT_FALSE(desk::last_picture());
    (*screens)[1].scale = 1.005;
    EXPECT_FALSE(desk::mixed_scaling_refusal(*screens));
    // One screen that cannot be captured fails the whole picture with its text.
    auto failed = desk::capture_whole_desk(env, nullptr, project.path(), *screens, 1280);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "no");
    EXPECT_TRUE(captured);
    EXPECT_FALSE(desk::last_picture());
}

// The example of two screens, 1920x1080 primary and 1280x1024 beside it, at a width of 1280.
TEST_F(DeskPictures, TwoScreensComposeIntoOnePictureOfTheDesk) {
    XServer server(brind::testing::k_no_wm, {}, "3200x1080x24");
    ASSERT_TRUE(server.ready(false));
    UseDisplay use(server.display());
    brind::testing::ColourBlocks blocks(server.display(), {{0, 0, 1000, 1080, 0xc03020},
                                                           {1000, 0, 920, 600, 0x2080e0},
                                                           {1000, 600, 920, 480, 0xf0e040},
                                                           {1920, 0, 700, 1080, 0x30c060},
                                                           {2620, 0, 580, 1080, 0x8040a0}});
    brind::testing::x_tool(server.display(), {"xdotool", "mousemove", "1000", "500"});
    desk::DesktopEnv env = brind::testing::env_with_monitors(brind::testing::two_screens(1.005));
    std::vector<std::string> log;
    env.startup_log = [&](std::string_view line) { log.emplace_back(line); };
    auto screens = desk::list_screens(env);
    ASSERT_TRUE(screens);
    TempDir project;
    auto shot = desk::capture_whole_desk(env, nullptr, project.path(), *screens, 1280);
    ASSERT_TRUE(shot) << shot.error().message();
    EXPECT_EQ((*shot)["width"], 1280);
    EXPECT_EQ((*shot)["height"], 432);
    EXPECT_EQ((*shot)["screenWidth"], 3200);
    EXPECT_EQ((*shot)["screenHeight"], 1080);
    EXPECT_EQ((*shot)["scale"], 2.5);
    EXPECT_EQ((*shot)["screen"], "desk");
    EXPECT_EQ((*shot)["captured"], "the whole desk");
    EXPECT_EQ((*shot)["origin"], nlohmann::json({{"x", 0}, {"y", 0}}));
    EXPECT_EQ((*shot)["attachNote"],
              "This is the live desktop: all 2 screens at once, in one picture of the desk. 1280x432 pixels of it are "
              "in this picture (that part of the desk is 3200x1080, starting at (0, 0)). The desk holds these screens: "
              "1 \"Screen 1 (main)\" 1920x1080 at (0, 0) [main]; 2 \"Screen 2\" 1280x1024 at (1920, 0). In this "
              "picture: \"Screen 1 (main)\" is at (0, 0) to (768, 432); \"Screen 2\" is at (768, 0) to (1280, 410). "
              "Every desktop_* coordinate is read off THIS picture - pass the numbers exactly as they appear here, "
              "with no arithmetic. The pointer is at about (400, 200) in this picture.");
    EXPECT_TRUE(log.empty());

    // The file: a JPEG in the project's private screenshots folder, nobody else may read it.
    const std::filesystem::path path = (*shot)["path"].get<std::string>();
    EXPECT_EQ(path.parent_path(), project.path() / ".brindlemarsh" / "screenshots");
    EXPECT_TRUE(path.filename().string().starts_with("desk-"));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Its pixels are the root's as xwd shows them, the area below the shorter screen aside.
    auto decoded = brind::raster::decode(dp_read(path));
    ASSERT_TRUE(decoded);
    const brind::images::RgbImage jpeg{decoded->width, decoded->height,
                                       brind::raster::convert(*decoded, brind::raster::Layout::rgb).pixels};
    brind::images::RgbImage root = brind::testing::xwd_crop(server.display(), 0, 0, 3200, 1080);
    ASSERT_EQ(root.width, 3200u);
    for (std::uint32_t y = 1024; y < 1080; ++y)
        for (std::uint32_t x = 1920; x < 3200; ++x)
            std::copy(desk::k_desk_background.begin(), desk::k_desk_background.end(),
                      root.rgb.begin() + std::ptrdiff_t((std::size_t(y) * 3200 + x) * 3));
    auto expected = brind::images::resize_linear(root, 1280, 432);
    ASSERT_TRUE(expected);
    EXPECT_LT(brind::testing::mean_difference(jpeg, *expected), 4.0);

    // Nothing moved: the look is unchanged; a block changes colour: changed, and then the new
    // look is the baseline.
    EXPECT_EQ(desk::picture_changed(env), desk::PictureChange::unchanged);
    brind::testing::ColourBlocks cover(server.display(), {{2000, 100, 1000, 800, 0xffffff}});
    EXPECT_EQ(desk::picture_changed(env), desk::PictureChange::changed);
    EXPECT_EQ(desk::picture_changed(env), desk::PictureChange::unchanged);
}

// The overlay page is asked to go quiet once for the whole composition, and its drawing is
// back only after the capture.
TEST_F(DeskPictures, OneQuietHandshakeForAllScreens) {
    XServer server(brind::testing::k_no_wm, {}, "3200x1080x24");
    ASSERT_TRUE(server.ready(false));
    UseDisplay use(server.display());
    desk::DesktopEnv env = brind::testing::env_with_monitors(brind::testing::two_screens());
    int quiet_captures = 0, captures = 0;
    env.capture_monitor = [&](const desk::MonitorInfo& m) {
        ++captures;
        if (desk::overlay_quiet.load()) ++quiet_captures;
        return desk::capture_root_area(m.x, m.y, m.width, m.height);
    };
    brind::runtime::ManualClock clock;
    brind::runtime::set_clock_for_tests(&clock);
    brind::tools::computer_use_active = true;
    desk::overlay_page_ready = true;
    const std::uint64_t acks = desk::overlay_quiet_acks.load();
    auto screens = desk::list_screens(env);
    ASSERT_TRUE(screens);
    const auto start = clock.mono();
    auto image = desk::compose_desk_image(env, *screens);
    const auto spent = clock.mono() - start;
    brind::runtime::set_clock_for_tests(nullptr);
    brind::tools::computer_use_active = false;
    ASSERT_TRUE(image);
    EXPECT_EQ(captures, 2);
    EXPECT_EQ(quiet_captures, 2);
    EXPECT_FALSE(desk::overlay_quiet.load());
    EXPECT_EQ(desk::overlay_quiet_acks.load(), acks);
    // No page answered: one 400 ms wait and one settle of 35 ms, not one per screen.
    EXPECT_EQ(spent, desk::k_quiet_wait + desk::k_quiet_settle);
}

}  // namespace
