#include "media/object_selection.hpp"

#include <gtest/gtest.h>

#include "fixtures/temp_dir.hpp"
#include "media/media_stand_in.hpp"
#include "media/picture_fixtures.hpp"
#include "media/picture_masks.hpp"

namespace brind::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::box_mask;

void set_box(raster::Image& mask, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, std::uint8_t v) {
    for (std::uint32_t y = y0; y <= y1; ++y)
        for (std::uint32_t x = x0; x <= x1; ++x) *mask.at(x, y) = v;
}

std::uint8_t at(const raster::Image& mask, std::uint32_t x, std::uint32_t y) { return *mask.at(x, y); }

// In 400 × 400 (cleanup radius 2) holes of up to 800 pixels are filled.
TEST(SelectionCleanup, SmallEnclosedHolesAreFilledAndOthersStayOpen) {
    raster::Image mask = box_mask(400, 400, 50, 50, 349, 349);
    set_box(mask, 80, 80, 119, 99, 0);    // 40 × 20 = 800: filled
    set_box(mask, 200, 80, 208, 168, 0);  // 9 × 89 = 801: stays
    set_box(mask, 0, 0, 399, 20, 255);    // joins the object to the top edge
    set_box(mask, 150, 0, 189, 19, 0);    // 40 × 20 on the edge: never filled
    const raster::Image clean = clean_selection_mask(mask, {}, false);
    EXPECT_EQ(at(clean, 100, 90), 255);
    EXPECT_EQ(at(clean, 204, 120), 0);
    EXPECT_EQ(at(clean, 170, 10), 0);
    EXPECT_EQ(at(clean, 300, 300), 255);
}

// 1000 × 1000 with a largest piece of 11,550 pixels: specks are under max(11550 / 2 / 25, 200) = 231.
TEST(SelectionCleanup, PiecesUnderTheSpeckSizeAreDropped) {
    raster::Image mask = raster::filled(1000, 1000, raster::Layout::grey, {0});
    set_box(mask, 100, 100, 204, 209, 255);  // 105 × 110 = 11,550
    set_box(mask, 400, 400, 410, 420, 255);  // 11 × 21 = 231: stays
    set_box(mask, 600, 600, 609, 622, 255);  // 10 × 23 = 230: dropped
    const raster::Image clean = clean_selection_mask(mask, {}, false);
    EXPECT_EQ(at(clean, 150, 150), 255);
    EXPECT_EQ(at(clean, 405, 410), 255);
    EXPECT_EQ(at(clean, 605, 610), 0);
}

TEST(SelectionCleanup, WhenTheOpeningLeavesNothingTheServicesMaskIsKept) {
    raster::Image lines = raster::filled(300, 300, raster::Layout::grey, {0});
    set_box(lines, 10, 50, 289, 50, 200);
    set_box(lines, 10, 200, 289, 200, 200);
    const raster::Image clean = clean_selection_mask(lines, {}, false);
    EXPECT_EQ(clean.pixels, lines.pixels);
    // The click tools still pick among its pieces.
    const raster::Image picked = clean_selection_mask(lines, {{0.5, 198.0 / 300, true}}, true);
    EXPECT_EQ(at(picked, 150, 200), 255);
    EXPECT_EQ(at(picked, 150, 50), 0);
}

TEST(SelectionCleanup, ClicksKeepTheNearestPieceWithinReach) {
    // 600 × 400: reach 12 pixels.
    raster::Image mask = raster::filled(600, 400, raster::Layout::grey, {0});
    set_box(mask, 50, 50, 149, 149, 255);
    set_box(mask, 400, 200, 499, 299, 255);
    struct Case {
        std::vector<SelectPoint> points;
        bool first, second;
    };
    const Case cases[] = {
        {{{100.0 / 600, 100.0 / 400, true}}, true, false},                                 // inside the first
        {{{505.0 / 600, 250.0 / 400, true}}, false, true},                                 // 5 pixels beside the second
        {{{300.0 / 600, 100.0 / 400, true}}, true, true},                                  // nothing in reach
        {{{100.0 / 600, 100.0 / 400, false}, {450.0 / 600, 250.0 / 400, true}}, false, true},  // leave-outs pick nothing
        {{{1.7, 1.0, true}}, true, true},                                                  // clamped to the far corner
    };
    for (const auto& c : cases) {
        const raster::Image clean = clean_selection_mask(mask, c.points, true);
        EXPECT_EQ(at(clean, 100, 100), c.first ? 255 : 0);
        EXPECT_EQ(at(clean, 450, 250), c.second ? 255 : 0);
    }
    // Other tools keep every piece.
    const raster::Image subject = clean_selection_mask(mask, {{100.0 / 600, 100.0 / 400, true}}, false);
    EXPECT_EQ(at(subject, 450, 250), 255);
}

TEST(SelectionPoints, AreReadFromObjectsAndArrays) {
    struct Case {
        json value;
        std::optional<std::tuple<double, double, bool>> want;
    };
    const Case cases[] = {
        {{{"x", 0.2}, {"y", 0.4}}, std::tuple{0.2, 0.4, true}},
        {{{"x", 1}, {"y", 0}, {"keep", false}}, std::tuple{1.0, 0.0, false}},
        {json::array({0.5, 0.25}), std::tuple{0.5, 0.25, true}},
        {json::array({0.5, 0.25, false}), std::tuple{0.5, 0.25, false}},
        {{{"x", 0.2}}, std::nullopt},
        {json::array({0.5}), std::nullopt},
        {{{"x", "0.2"}, {"y", 0.1}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto p = SelectPoint::from_json(c.value);
        ASSERT_EQ(p.has_value(), c.want.has_value()) << c.value.dump();
        if (p) {
            EXPECT_EQ(std::tuple(p->x, p->y, p->keep), *c.want);
        }
    }
}

class ObjectSelection : public ::testing::Test {
protected:
    testing::TempDir dir{"brind-select"};
    testing::MediaStandIn stand_in;
};

// A wide picture is shrunk to 1280 across (s = 1280 / 2600) without costing megapixels.
TEST_F(ObjectSelection, ClicksAreSentInTheUploadsGridAndTheCleanMaskComesBack) {
    const fs::path photo = dir.path() / "wide.png";
    testing::write_bytes(photo, testing::png_bytes(testing::solid_picture(2600, 40, {90, 90, 90, 255})));
    // The service's mask at its own size, stretched back onto the picture.
    stand_in.serve_file("mask.png", testing::png_bytes(box_mask(1300, 20, 0, 0, 649, 19, 230)));
    stand_in.answer("select", {{"url", stand_in.link("mask.png")}});

    const auto mask = run_object_selection(stand_in.service(), photo,
                                           {{0.5, 0.5, true}, {1.7, -2, false}}, "sam3", "  the cat ");
    ASSERT_TRUE(mask) << mask.error().message();
    const auto sent = stand_in.requests("select");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body["points"], json::parse(R"([{"x":640,"y":10,"label":1},{"x":1280,"y":0,"label":0}])"));
    EXPECT_EQ(sent[0].body["tool"], "sam3");
    EXPECT_EQ(sent[0].body["text"], "the cat");
    const raster::Image image = testing::decode_data_url(sent[0].body["image"]);
    EXPECT_EQ(std::tie(image.width, image.height), std::make_tuple(1280u, 20u));

    const raster::Image clean = testing::decode_data_url(*mask);
    EXPECT_EQ(std::tie(clean.width, clean.height), std::make_tuple(2600u, 40u));
    EXPECT_EQ(at(clean, 1000, 20), 255);
    EXPECT_EQ(at(clean, 1299, 39), 255);
    EXPECT_EQ(at(clean, 1300, 20), 0);
}

TEST_F(ObjectSelection, RefusalsComeBeforeTheWorkTheyWouldWaste) {
    const fs::path missing = dir.path() / "missing.png";
    const fs::path blank = dir.path() / "blank.png";
    testing::write_bytes(blank, testing::png_bytes(testing::solid_picture(40, 40, {1, 1, 1, 255})));
    stand_in.serve_file("empty.png", testing::png_bytes(raster::filled(40, 40, raster::Layout::grey, {10})));
    stand_in.answer("select", {{"url", stand_in.link("empty.png")}});
    struct Case {
        fs::path path;
        std::vector<SelectPoint> points;
        const char* tool;
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {missing, {{0.5, 0.5, false}}, "sam2", "", "click on the object to select it"},
        {missing, {}, "sam3", "", "click on the object to select it"},
        {missing, {}, "describe", "  ", "say what to select"},
        {blank, {}, "subject", "", "nothing was found there - click right on the object"},
    };
    for (const auto& c : cases) {
        const auto r = run_object_selection(stand_in.service(), c.path, c.points, c.tool, c.text);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(stand_in.requests("select").size(), 1u);  // only "subject" was sent, with no points
    EXPECT_EQ(stand_in.requests("select")[0].body["points"], json::array());
}

}  // namespace
}  // namespace brind::media
