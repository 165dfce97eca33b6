#include "platform/raster.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/tray_watcher.hpp"
#include "platform/process.hpp"

namespace brind::raster {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::file_text;

// The fixtures Pillow writes, with its own reading of each (tests/platform/raster_fixtures.py).
class PillowFixtures : public ::testing::Test {
protected:
    void SetUp() override {
        process::SpawnOptions o;
        o.argv = {testing::k_system_python, BRIND_SOURCE_DIR + "/tests/platform/raster_fixtures.py", dir_.path().string()};
        auto run = process::run(o, std::chrono::minutes(2), nullptr);
        ASSERT_TRUE(run) << run.error().long_form();
        if (run->status.code == 77) GTEST_SKIP() << "python3-pil is not installed";
        ASSERT_TRUE(run->status.success()) << run->err;
        manifest_ = json::parse(file_text(dir_.path() / "manifest.json"));
    }
    std::string bytes(const std::string& name) const { return file_text(dir_.path() / name); }

    testing::TempDir dir_{"brind-raster"};
    json manifest_;
};

// The largest difference of one sample, and how many samples differ by more than 1.
struct Difference {
    int largest = 0;
    std::size_t over_one = 0;
};

Difference compare(const std::vector<std::uint8_t>& got, const std::string& want) {
    Difference d;
    for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        const int diff = std::abs(int(got[i]) - int(static_cast<unsigned char>(want[i])));
        d.largest = std::max(d.largest, diff);
        d.over_one += diff > 1;
    }
    return d;
}

TEST_F(PillowFixtures, DecodesEveryLayoutAsPillowDoes) {
    ASSERT_GE(manifest_["decode"].size(), 13u);
    for (const auto& f : manifest_["decode"]) {
        const std::string name = f["file"];
        SCOPED_TRACE(name);
        const auto image = decode(bytes(name));
        ASSERT_TRUE(image) << image.error().long_form();
        EXPECT_EQ(image->width, f["width"].get<std::uint32_t>());
        EXPECT_EQ(image->height, f["height"].get<std::uint32_t>());
        EXPECT_EQ(image->channels(), f["channels"].get<int>());
        const std::string want = bytes(name + ".ref");
        ASSERT_EQ(image->pixels.size(), want.size());
        EXPECT_LE(compare(image->pixels, want).largest, f["tolerance"].get<int>());
        const auto size = read_size(bytes(name));
        ASSERT_TRUE(size);
        EXPECT_EQ(*size, (Size{image->width, image->height}));
    }
}

TEST_F(PillowFixtures, ResamplingAndBlurAgreeWithPillowOnAPhoto) {
    const auto photo = decode(bytes("photo.png"));
    ASSERT_TRUE(photo);
    for (const auto& f : manifest_["filters"]) {
        const std::string kind = f["kind"];
        SCOPED_TRACE(f.dump());
        const std::uint32_t w = f["width"], h = f["height"];
        const Image got = kind == "blur"      ? gaussian_blur(*photo, f["sigma"].get<double>())
                          : kind == "triangle" ? resize(*photo, w, h, Filter::triangle)
                                               : resize(*photo, w, h, Filter::lanczos3);
        ASSERT_EQ(got.width, w);
        ASSERT_EQ(got.height, h);
        const std::string want = bytes(f["ref"]);
        ASSERT_EQ(got.pixels.size(), want.size());
        const Difference d = compare(got.pixels, want);
        EXPECT_LE(d.largest, 3);
        // Rounding differs now and then; a fault in the kernel or its support shows everywhere.
        EXPECT_LT(d.over_one, got.pixels.size() / 100);
    }
}

TEST_F(PillowFixtures, DamagedAndOversizedPicturesAreErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {"cut.png", "the PNG picture is damaged"},
        {"cut_header.png", "the PNG picture is damaged"},
        {"bad_crc.png", "the PNG picture is damaged"},
        {"bomb.png", "the picture is 100000x100000 pixels, more than 100000000 can be opened"},
        {"cut.jpg", "the JPEG picture is damaged"},
        {"huge.jpg", "the picture is 65000x65000 pixels, more than 100000000 can be opened"},
        {"claims_10001.jpg", "the picture is 10001x10001 pixels, more than 100000000 can be opened"},
        {"not_a_picture.png", "the picture is neither PNG nor JPEG"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        const std::string data = bytes(name);
        ASSERT_FALSE(data.empty());
        const auto image = decode(data);
        ASSERT_FALSE(image);
        EXPECT_TRUE(image.error().message().starts_with(text)) << image.error().message();
    }
    // The header alone still tells the size of the bomb.
    EXPECT_EQ(read_size(bytes("bomb.png")).value_or(Size{}), (Size{100000, 100000}));
    // A lower bound refuses what the default lets through.
    EXPECT_FALSE(decode(bytes("rgb.jpg"), 97 * 61 - 1));
    EXPECT_TRUE(decode(bytes("rgb.jpg"), 97 * 61));
}

// Each claims 10,000 x 10,000 pixels with a few hundred bytes of data: the PNGs are refused from
// their header and the length of their data, before any raster is made; the JPEGs where their
// data ends.
TEST_F(PillowFixtures, ClaimsTheirDataCannotHoldAreDamaged) {
    const std::pair<const char*, const char*> cases[] = {
        {"claim_grey.png", "the PNG picture is damaged: the data is too short for the picture's size"},
        {"claim_rgba_interlaced.png", "the PNG picture is damaged: the data is too short for the picture's size"},
        {"claim.jpg", "the JPEG picture is damaged"},
        {"claim_without_end.jpg", "the JPEG picture is damaged"},
        {"claim_progressive.jpg", "the JPEG picture is damaged"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        const auto image = decode(bytes(name));
        ASSERT_FALSE(image);
        EXPECT_TRUE(image.error().message().starts_with(text)) << image.error().message();
    }
}

Image gradient(std::uint32_t w, std::uint32_t h, Layout layout) {
    Image image = filled(w, h, layout);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = std::uint8_t((i * 7 + i / 13) & 0xFF);
    return image;
}

TEST(Raster, EncodedPicturesReadBack) {
    for (const Layout layout : {Layout::grey, Layout::grey_alpha, Layout::rgb, Layout::rgba}) {
        const Image image = gradient(33, 17, layout);
        const auto png = encode_png(image);
        ASSERT_TRUE(png);
        const auto back = decode(*png);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->layout, layout);
        EXPECT_EQ(back->pixels, image.pixels);
    }
    // A flat colour survives JPEG to within a level or two; quality changes the size.
    const Image flat = filled(64, 48, Layout::rgb, {200, 40, 90});
    const auto good = encode_jpeg(flat, 95), poor = encode_jpeg(gradient(64, 48, Layout::rgb), 20);
    const auto rich = encode_jpeg(gradient(64, 48, Layout::rgb), 95);
    ASSERT_TRUE(good && poor && rich);
    EXPECT_LT(poor->size(), rich->size());
    const auto back = decode(*good);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->layout, Layout::rgb);
    EXPECT_LE(compare(back->pixels, std::string(flat.pixels.begin(), flat.pixels.end())).largest, 2);
    EXPECT_FALSE(encode_jpeg(filled(4, 4, Layout::rgba), 80));
    EXPECT_FALSE(encode_png(Image{}));
}

TEST(Raster, AJpegNeededSmallerIsReadSmallerAndAPngWhole) {
    const std::string jpeg = *encode_jpeg(gradient(800, 600, Layout::rgb), 90);
    const std::string png = *encode_png(gradient(800, 600, Layout::rgb));
    const std::tuple<const std::string*, std::uint32_t, std::uint32_t> cases[] = {
        {&jpeg, 0, 800}, {&jpeg, 800, 800}, {&jpeg, 799, 800}, {&jpeg, 400, 400}, {&jpeg, 300, 400},
        {&jpeg, 200, 200}, {&jpeg, 1, 100}, {&png, 1, 800}};
    for (const auto& [bytes, needed, width] : cases) {
        const auto image = decode(*bytes, {.needed_side = needed});
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, width) << needed;
        EXPECT_EQ(image->height, width * 3 / 4) << needed;
    }
    EXPECT_EQ(read_size(jpeg).value_or(Size{}), (Size{800, 600}));
}

TEST(Raster, ConversionsDropOrFlattenAlpha) {
    const Image half = filled(1, 1, Layout::rgba, {200, 100, 0, 128});
    struct Case {
        Layout to;
        Alpha alpha;
        std::vector<std::uint8_t> want;
    };
    const Case cases[] = {
        {Layout::rgb, Alpha::drop, {200, 100, 0}},
        {Layout::rgb, Alpha::flatten_on_white, {227, 177, 127}},
        {Layout::grey, Alpha::drop, {118}},
        {Layout::grey_alpha, Alpha::drop, {118, 128}},
    };
    for (const auto& c : cases) EXPECT_EQ(convert(half, c.to, c.alpha).pixels, c.want);
    EXPECT_EQ(convert(filled(1, 1, Layout::grey, {9}), Layout::rgba).pixels, (std::vector<std::uint8_t>{9, 9, 9, 255}));
}

TEST(Raster, TurnsCropsAndPastes) {
    // 3 × 2 grey: 1 2 3 / 4 5 6
    Image image{3, 2, Layout::grey, {1, 2, 3, 4, 5, 6}};
    const std::pair<int, std::vector<std::uint8_t>> turns[] = {
        {1, {4, 1, 5, 2, 6, 3}}, {2, {6, 5, 4, 3, 2, 1}}, {3, {3, 6, 2, 5, 1, 4}}, {-1, {3, 6, 2, 5, 1, 4}}, {4, {1, 2, 3, 4, 5, 6}}};
    for (const auto& [quarters, want] : turns) {
        const Image turned = rotate_quarters(image, quarters);
        EXPECT_EQ(turned.pixels, want) << quarters;
        EXPECT_EQ(turned.width, quarters % 2 ? 2u : 3u);
    }
    EXPECT_EQ(crop(image, 1, 0, 5, 5).pixels, (std::vector<std::uint8_t>{2, 3, 5, 6}));
    EXPECT_TRUE(crop(image, 9, 9, 2, 2).empty());
    Image canvas = filled(4, 3, Layout::grey, {0});
    paste(canvas, image, 2, 1);
    EXPECT_EQ(canvas.pixels, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 4, 5}));
    paste(canvas, image, -2, -1);
    EXPECT_EQ(canvas.pixels[0], 6);
    Image colour = filled(2, 1, Layout::rgb, {0, 0, 0});
    paste(colour, filled(1, 1, Layout::rgba, {255, 255, 255, 51}), 1, 0, true);
    EXPECT_EQ(colour.pixels, (std::vector<std::uint8_t>{0, 0, 0, 51, 51, 51}));
}

TEST(Raster, ResizeKeepsFlatColourAndTransparentPixelsLendNone) {
    for (const Filter f : {Filter::nearest, Filter::triangle, Filter::lanczos3}) {
        const Image flat = resize(filled(31, 7, Layout::rgb, {10, 120, 250}), 1400, 1, f);
        EXPECT_EQ(flat.width, 1400u);
        EXPECT_EQ(flat.height, 1u);
        EXPECT_TRUE(std::all_of(flat.pixels.begin(), flat.pixels.end(), [i = 0](std::uint8_t v) mutable {
            const std::uint8_t want[] = {10, 120, 250};
            return v == want[i++ % 3];
        }));
    }
    // Red opaque beside green fully transparent: no green in the opaque result pixels.
    Image two{2, 1, Layout::rgba, {255, 0, 0, 255, 0, 255, 0, 0}};
    const Image wide = resize(two, 8, 1, Filter::triangle);
    for (std::uint32_t x = 0; x < 8; ++x)
        if (wide.at(x, 0)[3] > 0) {
            EXPECT_EQ(wide.at(x, 0)[1], 0) << x;
        }
    // Nearest picks pixels.
    Image row{4, 1, Layout::grey, {10, 20, 30, 40}};
    EXPECT_EQ(resize(row, 2, 1, Filter::nearest).pixels, (std::vector<std::uint8_t>{20, 40}));
    EXPECT_EQ(resize(row, 8, 1, Filter::nearest).pixels, (std::vector<std::uint8_t>{10, 10, 20, 20, 30, 30, 40, 40}));
}

}  // namespace
}  // namespace brind::raster
