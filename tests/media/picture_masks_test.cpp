#include "media/picture_masks.hpp"

#include <gtest/gtest.h>

#include "fixtures/scoped_manual_clock.hpp"
#include "fixtures/temp_dir.hpp"
#include "media/media_stand_in.hpp"
#include "media/picture_fixtures.hpp"
#include "platform/base64.hpp"

namespace brind::media {
namespace {

namespace fs = std::filesystem;
using testing::box_mask;
using testing::png_bytes;

std::size_t count_at_least(const raster::Image& mask, std::uint8_t v) {
    return std::size_t(std::count_if(mask.pixels.begin(), mask.pixels.end(), [&](std::uint8_t p) { return p >= v; }));
}

TEST(PictureMasks, MaskTextsDecodeAsDataUrlsOrBareBase64) {
    const std::string bare = base64::encode(png_bytes(box_mask(8, 8, 2, 2, 5, 5)));
    const auto from_url = decode_mask_data_url("data:image/png;base64," + bare, 8, 8);
    ASSERT_TRUE(from_url);
    EXPECT_EQ(count_at_least(*from_url, 255), 16u);
    for (const std::string& text : {bare, " \n" + bare + "\n ", "data:whatever;base64," + bare}) {
        const auto decoded = decode_mask_data_url(text, 8, 8);
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(decoded->pixels, from_url->pixels);
    }
    const auto spaced = decode_mask_data_url(bare.substr(0, 10) + " " + bare.substr(10), 8, 8);
    ASSERT_FALSE(spaced);
    EXPECT_EQ(spaced.error().message(), "the selection could not be read");
    // No bytes at all is a picture that does not decode, not a Base64 fault.
    const auto empty = decode_mask_data_url("", 8, 8);
    ASSERT_FALSE(empty);
    EXPECT_NE(empty.error().message(), "the selection could not be read");
}

TEST(PictureMasks, AMaskOfAnotherSizeIsStretchedByNearestNeighbourAndThresholded) {
    raster::Image small = raster::filled(100, 50, raster::Layout::grey, {0});
    *small.at(0, 0) = 128;
    *small.at(1, 0) = 127;
    *small.at(99, 49) = 200;
    const raster::Image fitted = fit_mask_to_picture(small, 400, 200);
    ASSERT_EQ(fitted.width, 400u);
    ASSERT_EQ(fitted.height, 200u);
    EXPECT_EQ(count_at_least(fitted, 1), 32u);  // two 4 × 4 blocks, nothing else
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 8; ++x) EXPECT_EQ(*fitted.at(x, y), x < 4 ? 255 : 0) << x << "," << y;
    EXPECT_EQ(*fitted.at(399, 199), 255);
    EXPECT_EQ(*fitted.at(396, 196), 255);
    EXPECT_EQ(*fitted.at(395, 196), 0);
    EXPECT_EQ(count_at_least(fit_mask_to_picture(raster::Image{}, 3, 3), 1), 0u);
}

TEST(PictureMasks, GrowingMakesTheClippedSquareAroundEachSelectedPixel) {
    struct Case {
        std::uint32_t x, y, r;
        Box want;
    };
    const Case cases[] = {{10, 10, 8, {2, 2, 18, 18}}, {0, 0, 8, {0, 0, 8, 8}}, {39, 29, 3, {36, 26, 39, 29}},
                          {5, 5, 0, {5, 5, 5, 5}}};
    for (const auto& c : cases) {
        raster::Image mask = raster::filled(40, 30, raster::Layout::grey, {0});
        *mask.at(c.x, c.y) = 130;
        const raster::Image grown = grow_mask(mask, c.r);
        const auto box = selection_box(grown);
        ASSERT_TRUE(box);
        EXPECT_EQ(std::tie(box->min_x, box->min_y, box->max_x, box->max_y),
                  std::tie(c.want.min_x, c.want.min_y, c.want.max_x, c.want.max_y));
        EXPECT_EQ(count_at_least(grown, 255), std::size_t(c.want.width()) * c.want.height());
    }
    // Shrinking is the reverse: a 9 × 9 block loses a ring of two.
    EXPECT_EQ(count_at_least(shrink_mask(box_mask(20, 20, 5, 5, 13, 13), 2), 255), 25u);
}

TEST(PictureMasks, UploadsAreCappedAt1280PixelsAndLoseTheirAlpha) {
    struct Case {
        std::uint32_t w, h, want_w, want_h;
    };
    for (const auto& c : {Case{4000, 3000, 1280, 960}, Case{1280, 720, 1280, 720}, Case{3000, 1, 1280, 1},
                          Case{1, 3000, 1, 1280}, Case{2000, 1500, 1280, 960}}) {
        EXPECT_EQ(upload_size(c.w, c.h), (raster::Size{c.want_w, c.want_h})) << c.w << "x" << c.h;
    }
    // A transparent red picture arrives red: alpha is dropped, not mixed with a background.
    const auto url = image_to_jpeg_data_url(testing::solid_picture(3000, 1, {250, 0, 0, 0}));
    ASSERT_TRUE(url);
    ASSERT_TRUE(url->starts_with("data:image/jpeg;base64,"));
    const raster::Image sent = testing::decode_data_url(*url);
    EXPECT_EQ(sent.width, 1280u);
    EXPECT_EQ(sent.height, 1u);
    EXPECT_EQ(sent.layout, raster::Layout::rgb);
    EXPECT_GT(sent.at(640, 0)[0], 200);
    EXPECT_LT(sent.at(640, 0)[1], 60);
}

TEST(PictureMasks, BlendingLeavesUnselectedPixelsExactAndKeepsTheSourceAlpha) {
    raster::Image source = testing::solid_picture(60, 60, {10, 20, 30, 100});
    source.at(3, 3)[0] = 77;
    const raster::Image result = testing::solid_picture(60, 60, {200, 210, 220, 255});
    EXPECT_EQ(blend_edited_picture(source, result, raster::filled(60, 60, raster::Layout::grey, {0})).pixels,
              source.pixels);

    const raster::Image blended = blend_edited_picture(source, result, box_mask(60, 60, 20, 20, 39, 39));
    EXPECT_EQ(std::vector<std::uint8_t>(blended.at(30, 30), blended.at(30, 30) + 4),
              (std::vector<std::uint8_t>{200, 210, 220, 100}));
    // Far from the selection (beyond the blur's reach) every byte is the source's.
    for (std::uint32_t y = 0; y < 60; ++y)
        for (std::uint32_t x = 0; x < 60; ++x)
            if (x < 12 || x > 47 || y < 12 || y > 47) {
                ASSERT_TRUE(std::equal(blended.at(x, y), blended.at(x, y) + 4, source.at(x, y))) << x << "," << y;
            }
    // On the edge the change fades.
    EXPECT_GT(blended.at(19, 30)[0], 10);
    EXPECT_LT(blended.at(19, 30)[0], 200);
}

TEST(PictureMasks, EditedCopiesAreNamedBesideTheSourceWithAFreshNumber) {
    const std::pair<const char*, const char*> cases[] = {
        {"/p/cat.png", "/p/cat-edit-77.png"},
        {"/p/cat-edit-123.png", "/p/cat-edit-77.png"},
        {"/p/cat-edit-final.png", "/p/cat-edit-final-edit-77.png"},
        {"/p/cat-edit-.png", "/p/cat-edit-77.png"},
        {"/p/scan", "/p/scan-edit-77.png"},
        {"/p/.hidden", "/p/.hidden-edit-77.png"},
        {"/p/photo.jpeg", "/p/photo-edit-77.png"},
        {"/", "/picture-edit-77.png"},
        {"/p/\xff\xfe.png", "/p/picture-edit-77.png"},
    };
    for (const auto& [from, want] : cases) EXPECT_EQ(edited_picture_path(from, 77), fs::path(want)) << from;
}

// Two edits in one millisecond: the second takes the next number instead of replacing the first.
TEST(PictureMasks, EditedCopiesNeverReplaceAFile) {
    testing::ScopedManualClock clock(1'700'000'000'123ULL);
    testing::TempDir dir("brind-edit-names");
    const fs::path source = dir.path() / "cat-edit-5.png";
    const auto first = write_edited_copy(testing::solid_picture(2, 2, {1, 2, 3, 255}), source);
    const auto second = write_edited_copy(testing::solid_picture(2, 2, {9, 9, 9, 255}), source);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->filename(), "cat-edit-1700000000123.png");
    EXPECT_EQ(second->filename(), "cat-edit-1700000000124.png");
    EXPECT_EQ(raster::decode(testing::read_bytes(*first))->at(0, 0)[0], 1);
    EXPECT_EQ(raster::decode(testing::read_bytes(*second))->at(0, 0)[0], 9);
}

TEST(PictureMasks, OnlyPngAndJpegFilesCanBeEdited) {
    testing::TempDir dir("brind-editable");
    testing::write_bytes(dir.path() / "a.gif", "GIF89a-a-small-animation");
    testing::write_bytes(dir.path() / "a.bmp", "BM-a-bitmap-header");
    testing::write_bytes(dir.path() / "a.webp", "RIFF....WEBPVP8 data");
    testing::write_bytes(dir.path() / "named.gif", png_bytes(testing::solid_picture(2, 2, {1, 1, 1, 255})));
    for (const char* name : {"a.gif", "a.bmp", "a.webp"}) {
        const auto r = load_editable_picture(dir.path() / name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message(), "only PNG and JPEG pictures can be edited");
    }
    EXPECT_TRUE(load_editable_picture(dir.path() / "named.gif"));  // known by its bytes, not its name
    const auto missing = load_editable_picture(dir.path() / "gone.png");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "could not read " + (dir.path() / "gone.png").string() + ": No such file or directory");
}

TEST(PictureMasks, AResultOfAnotherShapeIsStretchedOntoTheSource) {
    testing::MediaStandIn stand_in;
    stand_in.serve_file("square.png", png_bytes(testing::solid_picture(256, 256, {5, 6, 7, 255})));
    runtime::CancelFlag stop;
    const auto fetched = fetch_result_picture(stand_in.service(), stand_in.link("square.png"), 400, 225, stop);
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(fetched->width, 400u);
    EXPECT_EQ(fetched->height, 225u);
    EXPECT_EQ(fetched->layout, raster::Layout::rgba);
    stand_in.serve_file("junk.png", "not a picture");
    EXPECT_FALSE(fetch_result_picture(stand_in.service(), stand_in.link("junk.png"), 10, 10, stop));
}

// One region of twelve million pixels is walked without recursion (ASan would catch a stack
// overflow or a bad index).
TEST(PictureMasks, RegionsOfAHugeMaskAreFoundWithoutRecursion) {
    raster::Image mask = raster::filled(6000, 4000, raster::Layout::grey, {0});
    for (std::uint32_t y = 0; y < 4000; ++y) std::fill_n(mask.at(0, y), 3000, std::uint8_t(255));
    const MaskRegions set = mask_regions(mask, true);
    ASSERT_EQ(set.size.size(), 1u);
    EXPECT_EQ(set.size[0], 12'000'000u);
    EXPECT_TRUE(set.touches_border[0]);
}

// A comb and a ring: runs that meet only through rows above or below are one region.
TEST(PictureMasks, RegionsFollowEveryTurnOfTheirShape) {
    raster::Image mask = raster::filled(9, 7, raster::Layout::grey, {0});
    const char* rows[] = {
        "#.#.#.#..",
        "#.#.#.#..",
        "#######..",
        ".........",
        ".####..#.",
        ".#..#....",
        ".####....",
    };
    for (std::uint32_t y = 0; y < 7; ++y)
        for (std::uint32_t x = 0; x < 9; ++x) *mask.at(x, y) = rows[y][x] == '#' ? 255 : 0;
    const MaskRegions set = mask_regions(mask, true);
    EXPECT_EQ(set.size, (std::vector<std::uint64_t>{15, 10, 1}));
    EXPECT_EQ(set.touches_border, (std::vector<bool>{true, true, false}));
    const MaskRegions unset = mask_regions(mask, false);
    EXPECT_EQ(unset.size.size(), 5u);  // three gaps of the comb, the outside, the ring's inside
    EXPECT_EQ(unset.size[4], 2u);
    EXPECT_FALSE(unset.touches_border[4]);
}

}  // namespace
}  // namespace brind::media
