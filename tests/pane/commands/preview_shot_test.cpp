// The preview window's frame: the window's picture cut to the preview area at the window's
// pixel ratio, the pane's picture laid where the pane sits, the width limit and the JPEG; the
// argument records as the command layer reads them; and one frame of the real window and pane.
#include "pane/pane_fixture.hpp"

#include "pane/commands/preview_shot.hpp"
#include "platform/base64.hpp"
#include "platform/images.hpp"

namespace brind::testing {
namespace {

using pane::ShotRect;
using pane::ViewSize;

// A PNG picture text of one colour.
std::string solid_png(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 3> rgb) {
    std::vector<std::uint8_t> pixels;
    pixels.reserve(std::size_t{width} * height * 3);
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) pixels.insert(pixels.end(), rgb.begin(), rgb.end());
    auto png = images::encode_png_rgb(width, height, pixels.data());
    EXPECT_TRUE(png);
    return images::data_url("image/png", png.value_or(""));
}

// The frame decoded again; its pixels are JPEG's, so colours are compared loosely.
images::RgbaImage decoded(const pane::PreviewFrame& frame) {
    EXPECT_TRUE(frame.data.starts_with("data:image/jpeg;base64,"));
    auto picture = pane::decode_captured_image(frame.data);
    EXPECT_TRUE(picture) << (picture ? "" : picture.error().message());
    EXPECT_EQ(picture->width, frame.width);
    EXPECT_EQ(picture->height, frame.height);
    return picture.value_or(images::RgbaImage{});
}

// "red", "blue" or "other" for the pixel at (x, y).
std::string colour_at(const images::RgbaImage& p, std::uint32_t x, std::uint32_t y) {
    const auto* at = p.rgba.data() + (std::size_t{y} * p.width + x) * 4;
    if (at[0] > 200 && at[1] < 60 && at[2] < 60) return "red";
    if (at[0] < 60 && at[1] < 60 && at[2] > 200) return "blue";
    return "other";
}

TEST(PreviewShot, TheWidthLimitIsKeptBetween480And1920) {
    EXPECT_EQ(pane::preview_width_limit(100u), 480u);
    EXPECT_EQ(pane::preview_width_limit(5000u), 1920u);
    EXPECT_EQ(pane::preview_width_limit(std::nullopt), 1280u);
    EXPECT_EQ(pane::preview_width_limit(800u), 800u);
}

TEST(PreviewShot, TheFrameIsThePreviewAreaAtTheWindowsPixelRatio) {
    struct Case {
        const char* what;
        std::uint32_t capture_width, capture_height;
        ShotRect rect;
        ViewSize viewport;
        std::uint32_t limit;
        std::uint32_t width, height;
    } cases[] = {
        // 2560 device pixels over a 1280-pixel viewport: from (20, 41), 600 by 201.
        {"scale 2", 2560, 300, {10.4, 20.6, 300.2, 100.5}, {1280, 150}, 1920, 600, 201},
        // A viewport without a width counts the rectangles in capture pixels.
        {"viewport width 0", 2560, 300, {10.4, 20.6, 300.2, 100.5}, {0, 150}, 1920, 300, 101},
        {"viewport height 0", 2560, 300, {0, 0, 300, 100}, {1280, 0}, 1920, 300, 100},
        // Wider than the limit: brought down to it, the height in proportion and rounded.
        {"600 wide to 480", 2560, 300, {10.4, 20.6, 300.2, 100.5}, {1280, 150}, 480, 480, 161},
        // Past the picture's edge: cut there.
        {"cut at the edge", 400, 300, {350, 250, 100, 100}, {400, 300}, 1920, 50, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto frame = pane::build_preview_frame(solid_png(c.capture_width, c.capture_height, {255, 0, 0}), std::nullopt,
                                               c.rect, c.viewport, std::nullopt, c.limit);
        ASSERT_TRUE(frame) << frame.error().message();
        EXPECT_EQ(frame->width, c.width);
        EXPECT_EQ(frame->height, c.height);
        const auto picture = decoded(*frame);
        EXPECT_EQ(colour_at(picture, picture.width / 2, picture.height / 2), "red");
    }
}

TEST(PreviewShot, ThePanesPictureIsLaidWhereThePaneSits) {
    const std::string window = solid_png(400, 300, {255, 0, 0});
    const std::string pane_picture = solid_png(50, 25, {0, 0, 255});
    const ShotRect rect{100, 100, 200, 100};
    const ViewSize viewport{0, 0};  // capture pixels
    struct Case {
        const char* what;
        ShotRect stage;
        std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>> expect;
    } cases[] = {
        // Scaled to the stage (100 by 50) and placed at (20, 30) inside the frame.
        {"inside", {120, 130, 100, 50}, {{25, 35, "blue"}, {115, 75, "blue"}, {10, 10, "red"}, {130, 90, "red"}}},
        // Partly left of and above the rect: pasted at (-50, -20) and cut at the frame's edge.
        {"negative offsets", {50, 80, 100, 50}, {{5, 5, "blue"}, {45, 25, "blue"}, {60, 10, "red"}, {10, 40, "red"}}},
        {"wholly outside", {1000, 1000, 100, 50}, {{5, 5, "red"}, {100, 50, "red"}}},
        {"wholly before", {-500, -500, 100, 50}, {{5, 5, "red"}, {100, 50, "red"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto frame = pane::build_preview_frame(window, pane_picture, rect, viewport, c.stage, 1920);
        ASSERT_TRUE(frame) << frame.error().message();
        ASSERT_EQ(frame->width, 200u);
        ASSERT_EQ(frame->height, 100u);
        const auto picture = decoded(*frame);
        for (const auto& [x, y, colour] : c.expect) EXPECT_EQ(colour_at(picture, x, y), colour) << x << "," << y;
    }
    // A pane picture that cannot be read leaves the window's pixels; without a stage it is not used.
    const ShotRect stage{120, 130, 100, 50};
    auto unreadable = pane::build_preview_frame(window, std::string("data:image/png;base64,AAAA"), rect, viewport, stage, 1920);
    ASSERT_TRUE(unreadable) << unreadable.error().message();
    EXPECT_EQ(colour_at(decoded(*unreadable), 25, 35), "red");
    auto no_stage = pane::build_preview_frame(window, pane_picture, rect, viewport, std::nullopt, 1920);
    ASSERT_TRUE(no_stage) << no_stage.error().message();
    EXPECT_EQ(colour_at(decoded(*no_stage), 25, 35), "red");
}

TEST(PreviewShot, AWindowPictureThatCannotBeReadFailsWithTheDecodersText) {
    auto unreadable = pane::build_preview_frame("data:image/png;base64,A", std::nullopt, {0, 0, 10, 10}, {10, 10},
                                                std::nullopt, 1280);
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().message().starts_with("a captured image was unreadable: "));
    // A rect wholly right of the picture leaves nothing to encode.
    auto empty = pane::build_preview_frame(solid_png(10, 10, {255, 0, 0}), std::nullopt, {50, 0, 10, 10}, {10, 10},
                                           std::nullopt, 1280);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().message().starts_with("the preview window frame could not be encoded: "));
}

TEST(PreviewShot, RectanglesAreObjectsOrArraysOfTheirNumbers) {
    struct Case {
        json value;
        std::string error;  // "" when accepted
    } cases[] = {
        {{{"x", 1}, {"y", 2.5}, {"width", 3}, {"height", 4}, {"other", "ignored"}}, ""},
        {json::array({0, 0, 100, 50}), ""},
        {json::array({0, 0, 100}), "invalid length 3, expected struct ShotRect with 4 elements"},
        {json::array({0, 0, 100, 50, 1}), "invalid length 5, expected fewer elements in array"},
        {json::array({0, "0", 100, 50}), "invalid type: string \"0\", expected f64"},
        {{{"x", 1}, {"y", 2}, {"width", 3}}, "missing field `height`"},
        {json("rect"), "invalid type: string \"rect\", expected struct ShotRect"},
    };
    for (const auto& c : cases) {
        auto rect = ShotRect::from_json(c.value);
        if (c.error.empty()) {
            EXPECT_TRUE(rect) << c.value.dump() << ": " << rect.error().message();
        } else {
            ASSERT_FALSE(rect) << c.value.dump();
            EXPECT_EQ(rect.error().message(), c.error);
        }
    }
    auto array = ShotRect::from_json(json::array({1, 2, 3, 4}));
    ASSERT_TRUE(array);
    EXPECT_EQ(array->y, 2);
    EXPECT_EQ(array->height, 4);
    auto view = ViewSize::from_json(json::array({1280}));
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().message(), "invalid length 1, expected struct ViewSize with 2 elements");
    EXPECT_TRUE(ViewSize::from_json({{"width", 1280}, {"height", 800}}));
}

// The commands through the program's dispatcher without a window: argument errors come from the
// command layer before the command runs; a frame with no window to picture names the window.
TEST(PreviewShot, TheCommandsRefuseBadRectsAndAnswerWithoutAWindow) {
    auto services = std::make_shared<commands::Services>();
    commands::Dispatcher dispatcher([](std::function<void()> task) { runtime::spawn(std::move(task)); }, services);
    pane::register_pane_commands(dispatcher);
    auto command = [&](const std::string& name, json args) { return dispatch_command(dispatcher, name, std::move(args)); };
    const json viewport = {{"width", 1280}, {"height", 800}};
    json short_rect = command("preview_shot", {{"rect", json::array({0, 0, 100})}, {"viewport", viewport}});
    EXPECT_EQ(short_rect["ok"], false);
    EXPECT_NE(short_rect["error"].get<std::string>().find("struct ShotRect with 4 elements"), std::string::npos)
        << short_rect.dump();
    for (const json& stage : {json(nullptr), json::array({0, 0, 10, 10})}) {
        json no_window = command("preview_shot", {{"rect", json::array({0, 0, 100, 50})}, {"viewport", viewport},
                                                  {"stage", stage}, {"maxWidth", nullptr}});
        EXPECT_EQ(no_window, (json{{"ok", false}, {"error", "the app window is not available"}}));
    }
    EXPECT_EQ(command("capture_pane_png", json::object()),
              (json{{"ok", false}, {"error", "the app window is not available"}}));
}

// A frame of the real window with the real pane over it: the pane's red block shows where the
// stage says the pane sits, though a picture of the window alone does not hold the pane.
TEST(PreviewShot, ARealFrameHoldsThePanesPixelsAtItsStage) {
    LocalHttpServer server;
    serve_page(server, "/", "<!doctype html><body style='margin:0;background:#ff0000'>");
    server.start();
    PaneFixture f;
    f.run([&] {
        ASSERT_EQ(f.open(server.url("/"), 40, 60, 200, 120), k_ok);
        ASSERT_TRUE(f.page_says("document.readyState", "complete"));
        json window = f.command("capture_pane_png");
        ASSERT_EQ(window["ok"], true) << window.dump();
        auto whole = pane::decode_captured_image(window["value"].get<std::string>());
        ASSERT_TRUE(whole) << whole.error().message();
        const json viewport = f.main_js("return [innerWidth, innerHeight];");
        const json stage = {{"x", 40}, {"y", 60}, {"width", 200}, {"height", 120}};
        json shot = f.command("preview_shot", {{"rect", json::array({0, 0, 400, 300})}, {"viewport", viewport},
                                               {"stage", stage}, {"maxWidth", 5000}});
        ASSERT_EQ(shot["ok"], true) << shot.dump().substr(0, 300);
        const json& frame = shot["value"];
        EXPECT_EQ(frame["source"], "app:preview");
        EXPECT_EQ(frame["label"], "Preview window");
        auto picture = pane::decode_captured_image(frame["data"].get<std::string>());
        ASSERT_TRUE(picture) << picture.error().message();
        EXPECT_EQ(picture->width, frame["width"].get<std::uint32_t>());
        const double scale = static_cast<double>(whole->width) / viewport[0].get<double>();
        EXPECT_EQ(colour_at(*picture, static_cast<std::uint32_t>(140 * scale), static_cast<std::uint32_t>(120 * scale)), "red");
        EXPECT_NE(colour_at(*picture, static_cast<std::uint32_t>(20 * scale), static_cast<std::uint32_t>(20 * scale)), "red");
    });
    SKIP_WITHOUT_DISPLAY(f);
}

}  // namespace
}  // namespace brind::testing
