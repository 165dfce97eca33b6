// Pictures of web views come back as cairo surfaces; these are made by hand so that each pixel
// rule can be seen.
#include "shell/child_view.hpp"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace brind {
namespace {

// A surface of `format` whose first pixel is the native 32-bit word `word`.
cairo_surface_t* one_pixel(cairo_format_t format, std::uint32_t word) {
    cairo_surface_t* s = cairo_image_surface_create(format, 1, 1);
    cairo_surface_flush(s);
    std::memcpy(cairo_image_surface_get_data(s), &word, 4);
    cairo_surface_mark_dirty(s);
    return s;
}

TEST(SnapshotPixels, StraightensPremultipliedPixelsOfTheNativeWord) {
    struct Case {
        cairo_format_t format;
        std::uint32_t word;  // 0xAARRGGBB
        std::vector<std::uint8_t> rgba;
    } cases[] = {
        {CAIRO_FORMAT_ARGB32, 0xff102030, {0x10, 0x20, 0x30, 0xff}},
        {CAIRO_FORMAT_ARGB32, 0x00ffffff, {0, 0, 0, 0}},          // alpha 0: transparent black
        {CAIRO_FORMAT_ARGB32, 0x80404040, {128, 128, 128, 128}},  // (64 * 255 + 64) / 128
        {CAIRO_FORMAT_ARGB32, 0x10ffffff, {255, 255, 255, 16}},   // never past 255
        {CAIRO_FORMAT_RGB24, 0x00405060, {0x40, 0x50, 0x60, 255}},  // the top byte is not alpha
    };
    for (const auto& c : cases) {
        cairo_surface_t* s = one_pixel(c.format, c.word);
        auto pixels = shell::pixels_from_surface(s);
        cairo_surface_destroy(s);
        ASSERT_TRUE(pixels) << pixels.error().message();
        EXPECT_EQ(pixels->width, 1u);
        EXPECT_EQ(pixels->height, 1u);
        EXPECT_EQ(pixels->rgba, c.rgba) << std::hex << c.word;
    }
}

TEST(SnapshotPixels, ReadsRowsByTheirStrideAndRefusesWhatItCannotRead) {
    // Three pixels wide: cairo pads each row, which must not shift the next one.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 3, 2);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_rectangle(cr, 0, 0, 3, 1);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 1);
    cairo_rectangle(cr, 0, 1, 3, 1);
    cairo_fill(cr);
    cairo_destroy(cr);
    auto pixels = shell::pixels_from_surface(s);
    cairo_surface_destroy(s);
    ASSERT_TRUE(pixels);
    ASSERT_EQ(pixels->rgba.size(), 24u);
    EXPECT_EQ(std::vector<std::uint8_t>(pixels->rgba.begin() + 8, pixels->rgba.begin() + 12),
              (std::vector<std::uint8_t>{255, 0, 0, 255}));
    EXPECT_EQ(std::vector<std::uint8_t>(pixels->rgba.begin() + 12, pixels->rgba.begin() + 16),
              (std::vector<std::uint8_t>{0, 0, 255, 255}));

    struct Refusal {
        cairo_surface_t* surface;
        const char* text;
    } refusals[] = {
        {cairo_image_surface_create(CAIRO_FORMAT_A8, 2, 2), "the window's picture has an unexpected format (A8)"},
        {cairo_image_surface_create(CAIRO_FORMAT_RGB16_565, 2, 2),
         "the window's picture has an unexpected format (Rgb16_565)"},
        {cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 0, 0), "the window's picture is empty"},
        {cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr), "the window's picture was not an image"},
        {cairo_image_surface_create(CAIRO_FORMAT_ARGB32, -1, 5),
         "the window's picture could not be read: invalid value (typically too big) for the size of the input "
         "(surface, pattern, etc.)"},
    };
    for (const auto& r : refusals) {
        auto refused = shell::pixels_from_surface(r.surface);
        cairo_surface_destroy(r.surface);
        ASSERT_FALSE(refused) << r.text;
        EXPECT_EQ(refused.error().message(), r.text);
    }
    cairo_surface_t* finished = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 2, 2);
    cairo_surface_finish(finished);
    auto refused = shell::pixels_from_surface(finished);
    cairo_surface_destroy(finished);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("the window's picture could not be read: ")) << refused.error().message();
}

}  // namespace
}  // namespace brind
