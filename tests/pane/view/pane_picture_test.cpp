// Pictures of the pane: real snapshots of a known page, the agent cursor kept out of them, the
// clip of a screenshot, the decoder's refusals, and the cursor overlay's own rules.
#include "pane/pane_fixture.hpp"

#include "pane/scripts/page_scripts.hpp"
#include "pane/view/pane_watch.hpp"
#include "platform/base64.hpp"

namespace brind::testing {
namespace {

// Four blocks of 100 x 100 pixels: red, green / blue, white.
const char* k_blocks_page = R"HTML(<!doctype html><title>blocks</title>
<style>body { margin: 0; height: 2000px; background: #fff; } div { position: absolute; width: 100px; height: 100px; }</style>
<div style="left:0;top:0;background:#ff0000"></div><div style="left:100px;top:0;background:#00ff00"></div>
<div style="left:0;top:100px;background:#0000ff"></div><div style="left:100px;top:100px;background:#ffffff"></div>)HTML";

std::array<int, 4> pixel(const images::RgbaImage& p, std::uint32_t x, std::uint32_t y) {
    const auto* at = p.rgba.data() + (static_cast<std::size_t>(y) * p.width + x) * 4;
    return {at[0], at[1], at[2], at[3]};
}

images::RgbaImage solid(std::uint32_t w, std::uint32_t h) {
    images::RgbaImage p{w, h, {}};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            p.rgba.insert(p.rgba.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7, 255});
    return p;
}

TEST(PanePictures, CropTheClipToThePicture) {
    const auto picture = solid(100, 50);
    struct Case {
        double x, y, w, h, scale;
        std::uint32_t left, top, width, height;
    } cases[] = {
        {10, 5, 20, 10, 1, 10, 5, 20, 10},
        {10, 5, 20, 10, 2, 20, 10, 40, 20},
        {90, 0, 50, 10, 1, 90, 0, 10, 10},    // past the right edge: cut there
        {10, 10, 0, 0, 1, 10, 10, 1, 1},      // no size: one pixel
        {-5, -5, 10, 10, 1, 0, 0, 10, 10},    // before the picture: from its edge
        {10.6, 4.4, 10.5, 2.5, 1, 10, 4, 11, 3},  // left floors, sizes round half away
        {200, 0, 10, 10, 1, 100, 0, 0, 10},   // wholly right of it: nothing left
    };
    for (const auto& c : cases) {
        auto out = pane::crop_picture(picture, c.x, c.y, c.w, c.h, c.scale);
        EXPECT_EQ(out.width, c.width) << c.x << "," << c.y;
        EXPECT_EQ(out.height, c.height) << c.x << "," << c.y;
        ASSERT_EQ(out.rgb.size(), std::size_t{out.width} * out.height * 3);
        if (!out.rgb.empty()) {
            EXPECT_EQ(out.rgb[0], c.left);
            EXPECT_EQ(out.rgb[1], c.top);
            EXPECT_EQ(out.rgb[2], 7);
        }
    }
}

TEST(PanePictures, DecodeRefusesWhatIsNoPicture) {
    auto png = images::encode_png_rgba(2, 1, std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}.data());
    ASSERT_TRUE(png);
    auto whole = pane::decode_captured_image(base64::encode(*png));  // no comma: all of it is the picture
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->rgba, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    auto unreadable = pane::decode_captured_image("data:image/png;base64,AB=C");
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().message().starts_with("a captured image was unreadable: "));
    auto undecodable = pane::decode_captured_image("data:image/png;base64," + base64::encode("not a picture"));
    ASSERT_FALSE(undecodable);
    EXPECT_TRUE(undecodable.error().message().starts_with("a captured image could not be decoded: "));
    shell::SnapshotPixels short_pixels{2, 2, std::vector<std::uint8_t>(15)};
    auto mismatch = pane::png_data_url(short_pixels);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message(), "the picture's size did not match its pixels");
}

TEST(PanePictures, ASnapshotShowsThePageWithoutTheAgentsCursor) {
    LocalHttpServer server;
    serve_page(server, "/", k_blocks_page);
    server.start();
    PaneFixture f;
    f.run([&] {
        auto missing = pane::capture_pane_picture(f.env());
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message(), pane::k_pane_not_open_text);
        ASSERT_EQ(f.open(server.url("/"), 0, 0, 200, 200), k_ok);
        ASSERT_TRUE(f.page_says("document.title", "blocks"));
        auto bare = pane::capture_pane_picture(f.env());
        ASSERT_TRUE(bare) << bare.error().message();
        EXPECT_TRUE(bare->starts_with("data:image/png;base64,"));
        auto picture = pane::decode_captured_image(*bare);
        ASSERT_TRUE(picture) << picture.error().message();
        ASSERT_EQ(picture->width, 200u);
        ASSERT_EQ(picture->height, 200u);
        EXPECT_EQ(pixel(*picture, 50, 50), (std::array<int, 4>{255, 0, 0, 255}));
        EXPECT_EQ(pixel(*picture, 150, 50), (std::array<int, 4>{0, 255, 0, 255}));
        EXPECT_EQ(pixel(*picture, 50, 150), (std::array<int, 4>{0, 0, 255, 255}));
        EXPECT_EQ(pixel(*picture, 150, 150), (std::array<int, 4>{255, 255, 255, 255}));

        ASSERT_TRUE(pane::show_pane_cursor(f.env(), std::pair{150.0, 150.0}, false));
        EXPECT_TRUE(pane::pane_state().marks.overlay_shown.load());
        // The cursor's arrow, drawn where it was sent, shows in a plain snapshot...
        ASSERT_TRUE(eventually([&] {
            auto with = pane::capture_webview_png(*f.app, pane::k_pane_label, 20);
            return with && *with != *bare;
        }));
        // ...and never in the pane's picture, after which it shows again.
        EXPECT_EQ(pane::capture_pane_picture(f.env()), *bare);
        EXPECT_EQ(pane::pane_evaluate(f.env(), "document.getElementById('__brind_cu_cursor').style.visibility"), "");

        // A clip of the page, moved by its scroll offset.
        ASSERT_TRUE(pane::pane_evaluate(f.env(), "scrollTo(0, 50); scrollY"));
        ASSERT_TRUE(pane::set_pane_cursor_overlay(f.env(), false));
        auto shot = pane::pane_call(f.env(), "Page.captureScreenshot",
                                    {{"clip", {{"x", 100}, {"y", 90}, {"width", 40}, {"height", 20}}}}, 20);
        ASSERT_TRUE(shot) << shot.error().message();
        auto clip = pane::decode_captured_image((*shot)["data"].get<std::string>());
        ASSERT_TRUE(clip);
        EXPECT_EQ(clip->width, 40u);
        EXPECT_EQ(clip->height, 20u);
        EXPECT_EQ(pixel(*clip, 0, 0), (std::array<int, 4>{0, 255, 0, 255}));
        EXPECT_EQ(pixel(*clip, 39, 19), (std::array<int, 4>{255, 255, 255, 255}));
    });
    SKIP_WITHOUT_DISPLAY(f);
}

TEST(PanePictures, APaneMadeAfterAThemeWasStoredHasItsBackground) {
    PaneFixture f;
    f.run([&] {
        pane::pane_state().set_theme(pane::PaneTheme{{200, 40, 10}});
        ASSERT_EQ(f.open("about:blank", 0, 0, 100, 100), k_ok);
        ASSERT_TRUE(eventually([&] {
            auto shot = pane::capture_pane_picture(f.env());
            auto picture = shot ? pane::decode_captured_image(*shot) : Result<images::RgbaImage>(fail("no shot"));
            return picture && picture->width == 100 && pixel(*picture, 50, 50) == std::array<int, 4>{200, 40, 10, 255};
        }));
    });
    SKIP_WITHOUT_DISPLAY(f);
}

TEST(PaneCursor, PointTextIsShortAndExact) {
    EXPECT_EQ(pane::cursor_point_text(120, 88.5), "120, 88.5");
    EXPECT_EQ(pane::cursor_point_text(0.1, -3), "0.1, -3");
    EXPECT_EQ(pane::cursor_point_text(1e21, 2.5e-7), "1000000000000000000000, 0.00000025");
}

TEST(PaneCursor, TheOverlayFollowsItsLookSizeAndCaptureRules) {
    LocalHttpServer server;
    serve_page(server, "/", "<title>t</title>");
    server.start();
    PaneFixture f;
    f.run([&] {
        ASSERT_EQ(f.open(server.url("/"), 0, 0, 800, 600), k_ok);
        ASSERT_TRUE(f.page_says("document.title", "t"));
        auto overlay = [&](json args) { return pane::pane_evaluate(f.env(), pane::script_call(pane::k_cursor_overlay_script, args)); };
        auto css = [&](const std::string& part, const std::string& property) {
            return pane::pane_evaluate(f.env(), "document.getElementById('__brind_cu" + part + "')?.style." + property + " ?? 'none'");
        };
        // A capture call on a page that never had the overlay creates nothing.
        EXPECT_EQ(overlay({{"show", false}, {"capture", true}}), true);
        EXPECT_EQ(pane::pane_evaluate(f.env(), "document.querySelectorAll('[id^=__brind_cu]').length"), 0);

        ASSERT_TRUE(pane::show_pane_cursor(f.env(), std::pair{120.0, 88.5}, true));
        EXPECT_EQ(css("_glow", "boxShadow"), "rgba(0, 0, 0, 0.92) 0px 0px 54px 54px inset");
        EXPECT_EQ(css("_line", "display"), "none");
        EXPECT_EQ(css("_ring", "left"), "120px");
        EXPECT_EQ(css("_ring", "top"), "88.5px");
        EXPECT_EQ(css("_cursor", "transform"), "translate(120px, 88.5px)");
        // The close-in plays when the vignette appears, not at every step.
        ASSERT_TRUE(pane::pane_evaluate(f.env(), "document.getElementById('__brind_cu_glow').style.animation = 'kept'"));
        f.env().cu_look->replace("astra");
        ASSERT_TRUE(pane::show_pane_cursor(f.env(), std::pair{10.0, 10.0}, false));
        EXPECT_EQ(css("_glow", "animation"), "kept");
        EXPECT_EQ(css("_line", "display"), "");
        auto shadow = css("_glow", "boxShadow");
        ASSERT_TRUE(shadow && shadow->is_string());
        EXPECT_NE(shadow->get<std::string>().find("rgba(80, 235, 170, 0.95) 0px 0px 19px 5px inset"), std::string::npos)
            << *shadow;
        // A capture hides all four parts without touching their state, and brings them back.
        EXPECT_EQ(overlay({{"show", false}, {"capture", true}}), true);
        for (const char* part : {"_glow", "_line", "_cursor", "_ring"}) EXPECT_EQ(css(part, "visibility"), "hidden") << part;
        EXPECT_EQ(overlay({{"show", true}, {"capture", true}}), true);
        for (const char* part : {"_glow", "_line", "_cursor", "_ring"}) EXPECT_EQ(css(part, "visibility"), "") << part;
        // Hidden, then shown again: the close-in plays once more.
        ASSERT_TRUE(pane::set_pane_cursor_overlay(f.env(), false));
        EXPECT_FALSE(pane::pane_state().marks.overlay_shown.load());
        EXPECT_EQ(css("_glow", "display"), "none");
        ASSERT_TRUE(pane::set_pane_cursor_overlay(f.env(), true));
        EXPECT_NE(css("_glow", "animation"), "kept");
        // Never shown in a hidden pane.
        ASSERT_EQ(f.command("pane_browser_visible", {{"visible", false}}), k_ok);
        ASSERT_TRUE(pane::set_pane_cursor_overlay(f.env(), true));
        EXPECT_FALSE(pane::pane_state().marks.overlay_shown.load());
        EXPECT_EQ(css("_glow", "display"), "none");
        // The edge follows the viewport's short side within its bounds.
        ASSERT_EQ(f.command("pane_browser_visible", {{"visible", true}}), k_ok);
        f.env().cu_look->replace("");
        for (auto [w, h, edge] : {std::tuple{200, 300, 28}, std::tuple{1600, 1400, 110}}) {
            ASSERT_EQ(f.command("pane_browser_bounds", {{"x", 0}, {"y", 0}, {"width", w}, {"height", h}}), k_ok);
            ASSERT_TRUE(eventually([&] { return pane::pane_evaluate(f.env(), "innerWidth") == w; }));
            ASSERT_TRUE(pane::show_pane_cursor(f.env(), std::nullopt, false));
            std::string e = std::to_string(edge);
            EXPECT_EQ(css("_glow", "boxShadow"), "rgba(0, 0, 0, 0.92) 0px 0px " + e + "px " + e + "px inset");
        }
    });
    SKIP_WITHOUT_DISPLAY(f);
}

}  // namespace
}  // namespace brind::testing
