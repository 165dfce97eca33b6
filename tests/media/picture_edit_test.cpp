#include "media/picture_edit.hpp"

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
using testing::png_bytes;
using testing::png_data_url;
using testing::solid_picture;

// Pictures beside a stand-in of the media function; the edit answers point at "result.png".
class PictureEdit : public ::testing::Test {
protected:
    fs::path write_picture(const std::string& name, const raster::Image& picture) {
        const fs::path path = dir.path() / name;
        testing::write_bytes(path, png_bytes(picture));
        return path;
    }
    void serve_result(const std::string& action, const raster::Image& picture) {
        stand_in.serve_file("result.png", png_bytes(picture));
        stand_in.answer(action, {{"url", stand_in.link("result.png")}});
    }
    std::vector<fs::path> files_in_dir() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }
    testing::TempDir dir{"brind-picture-edit"};
    testing::MediaStandIn stand_in;
};

TEST_F(PictureEdit, AnErasedPhotoKeepsItsSizeAndEveryPixelAwayFromTheSelection) {
    const fs::path photo = dir.path() / "photo.jpg";
    if (!testing::make_photo(photo, 640, 360)) GTEST_SKIP() << "ffmpeg is not installed";
    const std::string photo_bytes = testing::read_bytes(photo);
    serve_result("erase", solid_picture(256, 256, {255, 0, 255, 255}));
    // Drawn on a half-size canvas: stretched onto the photo it covers (300, 150) to (339, 189).
    const auto erased = erase_selected_object(stand_in.service(), photo, png_data_url(box_mask(320, 180, 150, 75, 169, 94)));
    ASSERT_TRUE(erased) << erased.error().message();

    const auto sent = stand_in.requests("erase");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body.size(), 4u);
    EXPECT_EQ(sent[0].body["prompt"], k_erase_prompt);
    EXPECT_EQ(k_erase_prompt.size(), 104u);
    const raster::Image sent_image = testing::decode_data_url(sent[0].body["image"]);
    const raster::Image sent_mask = testing::decode_data_url(sent[0].body["mask"]);
    EXPECT_EQ(std::tie(sent_image.width, sent_image.height), std::tie(sent_mask.width, sent_mask.height));
    const auto sent_box = selection_box(sent_mask);
    ASSERT_TRUE(sent_box);  // grown by 8 (the box is 40 wide)
    EXPECT_EQ(std::tie(sent_box->min_x, sent_box->min_y, sent_box->max_x, sent_box->max_y),
              std::make_tuple(292u, 142u, 347u, 197u));

    EXPECT_EQ(erased->parent_path(), dir.path());
    EXPECT_TRUE(erased->filename().string().starts_with("photo-edit-")) << *erased;
    EXPECT_EQ(testing::read_bytes(photo), photo_bytes);
    const raster::Image source = raster::convert(*load_editable_picture(photo), raster::Layout::rgba);
    const raster::Image saved = *raster::decode(testing::read_bytes(*erased));
    ASSERT_EQ(saved.width, 640u);
    ASSERT_EQ(saved.height, 360u);
    ASSERT_EQ(saved.layout, raster::Layout::rgba);
    for (std::uint32_t y = 0; y < 360; ++y)
        for (std::uint32_t x = 0; x < 640; ++x)
            if (x < 285 || x > 354 || y < 135 || y > 204) {
                ASSERT_TRUE(std::equal(saved.at(x, y), saved.at(x, y) + 4, source.at(x, y))) << x << "," << y;
            }
    EXPECT_EQ(std::vector<std::uint8_t>(saved.at(320, 170), saved.at(320, 170) + 3), (std::vector<std::uint8_t>{255, 0, 255}));
}

TEST_F(PictureEdit, ALargePictureIsSentAt1280WithAMaskOfTheSameSize) {
    const fs::path big = write_picture("big.png", solid_picture(2600, 40, {40, 80, 120, 255}));
    serve_result("erase", solid_picture(64, 48, {0, 0, 0, 255}));
    ASSERT_TRUE(erase_selected_object(stand_in.service(), big, png_data_url(box_mask(2600, 40, 100, 10, 199, 29))));
    const auto sent = stand_in.requests("erase");
    ASSERT_EQ(sent.size(), 1u);
    const raster::Image image = testing::decode_data_url(sent[0].body["image"]);
    const raster::Image mask = testing::decode_data_url(sent[0].body["mask"]);
    EXPECT_EQ(std::tie(image.width, image.height), std::make_tuple(1280u, 20u));
    EXPECT_EQ(std::tie(mask.width, mask.height), std::make_tuple(1280u, 20u));
}

TEST_F(PictureEdit, AnEraseKeepsTheTransparencyOfItsPicture) {
    const fs::path clear = write_picture("clear.png", solid_picture(80, 80, {10, 10, 10, 90}));
    serve_result("erase", solid_picture(80, 80, {250, 250, 250, 255}));
    const auto erased = erase_selected_object(stand_in.service(), clear, png_data_url(box_mask(80, 80, 30, 30, 49, 49)));
    ASSERT_TRUE(erased) << erased.error().message();
    const raster::Image saved = *raster::decode(testing::read_bytes(*erased));
    for (std::size_t i = 3; i < saved.pixels.size(); i += 4) ASSERT_EQ(saved.pixels[i], 90);
    EXPECT_EQ(saved.at(40, 40)[0], 250);
}

TEST_F(PictureEdit, ErasesFailInTheirOrderAndLeaveNoFile) {
    const fs::path cat = write_picture("cat.png", solid_picture(50, 50, {1, 2, 3, 255}));
    const std::string blank = png_data_url(box_mask(50, 50, 0, 0, 0, 0, 127));
    const std::string selected = png_data_url(box_mask(50, 50, 10, 10, 20, 20));
    MediaService signed_out = stand_in.service();
    signed_out.keys = std::make_shared<llm::RuntimeKeys>();
    stand_in.answer_in_turn("erase", {{200, json::object()}, {200, {{"url", 5}}}, {200, {{"url", "http://127.0.0.1/x.png"}}}});
    struct Case {
        const MediaService* service;
        std::string mask;
        const char* error;
    };
    const MediaService signed_in = stand_in.service();
    const Case cases[] = {
        {&signed_in, blank, "select an object first"},
        {&signed_out, "data:image/png;base64,@@", "the selection could not be read"},  // the mask is read first
        {&signed_out, selected, "sign in to generate images and videos"},
        {&signed_in, selected, "the result had no usable link"},  // no url
        {&signed_in, selected, "the result had no usable link"},  // a url that is no text
        {&signed_in, selected, "the result had no usable link"},  // http
    };
    for (const auto& c : cases) {
        const auto r = erase_selected_object(*c.service, cat, c.mask);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(stand_in.requests("erase").size(), 3u);
    EXPECT_EQ(files_in_dir(), std::vector<fs::path>{cat});
}

TEST(EraseRadius, GrowsWithTheSelectionWithinItsBounds) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{10, 8}, {300, 12}, {230, 9}, {2000, 32}, {200, 8}, {225, 9}};
    for (const auto& [side, radius] : cases) EXPECT_EQ(erase_grow_radius(side), radius) << side;
}

TEST_F(PictureEdit, ALocalEditSendsAWindowRoundTheSelectionAndBlendsItBack) {
    const fs::path photo = dir.path() / "room.jpg";
    if (!testing::make_photo(photo, 200, 200)) GTEST_SKIP() << "ffmpeg is not installed";
    serve_result("edit", solid_picture(30, 30, {0, 255, 0, 255}));
    struct Case {
        raster::Image mask;
        std::uint32_t window_w, window_h;
    };
    const Case cases[] = {
        {box_mask(200, 200, 100, 100, 100, 100), 97, 97},  // one pixel: 48 beyond it each way
        {box_mask(200, 200, 5, 190, 5, 190), 54, 58},     // clipped at the edges
    };
    for (const auto& c : cases) {
        const auto edited = edit_picture(stand_in.service(), photo, png_data_url(c.mask), "  Make it red ");
        ASSERT_TRUE(edited) << edited.error().message();
        EXPECT_FALSE(edited->whole);
        const raster::Image saved = *raster::decode(testing::read_bytes(edited->path));
        EXPECT_EQ(std::tie(saved.width, saved.height), std::make_tuple(200u, 200u));
        for (std::size_t i = 3; i < saved.pixels.size(); i += 4) ASSERT_EQ(saved.pixels[i], 255);
        const raster::Image window = testing::decode_data_url(stand_in.requests("edit").back().body["image"]);
        EXPECT_EQ(std::tie(window.width, window.height), std::tie(c.window_w, c.window_h));
    }
    EXPECT_EQ(stand_in.requests("edit")[0].body["prompt"],
              "Make it red. Change only the main object in the center of the picture; keep everything else exactly the same.");
    EXPECT_TRUE(stand_in.requests("move").empty());
}

TEST_F(PictureEdit, AMoveMakesThePictureAnewAndRefusesAnUnchangedAnswer) {
    const raster::Image picture = solid_picture(120, 80, {200, 180, 160, 255});
    const fs::path room = write_picture("room.png", picture);
    const std::string mask = png_data_url(box_mask(120, 80, 40, 20, 59, 39));
    stand_in.answer("name", {{"output", "\n  \"Lamp.\"\nsomething else"}});

    raster::Image moved = picture;
    for (std::uint32_t y = 0; y < 80; ++y)
        for (std::uint32_t x = 50; x < 100; ++x) moved.at(x, y)[0] = 0;
    serve_result("move", moved);
    const auto edited = edit_picture(stand_in.service(), room, mask, "Move the lamp next to the bed");
    ASSERT_TRUE(edited) << edited.error().message();
    EXPECT_TRUE(edited->whole);
    EXPECT_EQ(raster::decode(testing::read_bytes(edited->path))->pixels, moved.pixels);  // not blended
    const auto sent = stand_in.requests("move");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body["prompt"],
              "Edit image 1: Move the lamp next to the bed. It is about Lamp: the parts left bright in image 2, which "
              "is image 1 with everything else darkened. Keep the style, the lighting and everything else in image 1 "
              "the same, and do not darken anything.");
    const raster::Image highlight = testing::decode_data_url(sent[0].body["highlight"]);
    EXPECT_LT(highlight.at(5, 5)[0], 60);     // darkened
    EXPECT_GT(highlight.at(50, 30)[0], 180);  // the object keeps its colours

    // The service sent the picture back as it was: refused, nothing written.
    const auto before = files_in_dir();
    serve_result("move", picture);
    stand_in.on("name", [](const json&, httplib::Response& res) { res.status = 500; });
    const auto unchanged = edit_picture(stand_in.service(), room, mask, "put the cat where the blanket is");
    ASSERT_FALSE(unchanged);
    EXPECT_EQ(unchanged.error().message(), k_unchanged_text);
    EXPECT_EQ(files_in_dir(), before);
    // A failed naming is no failure: the move was still asked, without a name.
    EXPECT_TRUE(std::string(stand_in.requests("move").back().body["prompt"]).find("It is about the parts left bright") !=
                std::string::npos);
}

TEST_F(PictureEdit, ABlankInstructionIsRefusedBeforeAnythingIsRead) {
    const auto r = edit_picture(stand_in.service(), dir.path() / "missing.png", "", " \n\t ");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "say what to change");
    const fs::path cat = write_picture("cat.png", solid_picture(10, 10, {1, 1, 1, 255}));
    const auto none = edit_picture(stand_in.service(), cat, png_data_url(box_mask(10, 10, 0, 0, 0, 0, 0)), "recolour");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "select an object first");
    EXPECT_TRUE(stand_in.log().empty());
}

TEST(EditInstruction, MovesAreToldFromOtherEditsByWholeWords) {
    const std::pair<const char*, bool> cases[] = {
        {"Move the lamp next to the bed", true},
        {"remove the lamp", false},
        {"add some movement", false},
        {"Put it on top", true},
        {"Input some colour", false},
        {"don't move!", true},
        {"SWAP THE CATS", true},
        {"switch places with the dog", true},
        {"make the switch green", false},
        {"a lamp to the left", true},
        {"Déplacer: move", true},
        {"", false},
    };
    for (const auto& [prompt, move] : cases) EXPECT_EQ(is_move_instruction(prompt), move) << prompt;
    EXPECT_EQ(alphanumeric_words("don't café-au-lait 3rd"),
              (std::vector<std::string>{"don", "t", "café", "au", "lait", "3rd"}));
}

TEST(EditInstruction, TheObjectsNameIsTheFirstNonBlankLineTrimmed) {
    const std::string eighty(80, 'n');
    const std::pair<json, std::optional<std::string>> cases[] = {
        {{{"output", "\"A red lamp.\"\nlater"}}, "A red lamp"},
        {{{"output", "\n \n  cat \n"}}, "cat"},
        {{{"output", "...\nlamp"}}, std::nullopt},
        {{{"output", eighty}}, eighty},
        {{{"output", eighty + "n"}}, std::nullopt},
        {{{"output", 5}}, std::nullopt},
        {json::array(), std::nullopt},
    };
    for (const auto& [reply, name] : cases) EXPECT_EQ(object_name_from(reply), name) << reply.dump();
}

TEST(EditInstruction, AMoveCountsAsUnchangedBelowOnePercent) {
    EXPECT_FALSE(counts_as_unchanged({100, 1}));   // exactly 1 %: accepted
    EXPECT_TRUE(counts_as_unchanged({101, 1}));    // below
    EXPECT_TRUE(counts_as_unchanged({5000, 0}));
    EXPECT_FALSE(counts_as_unchanged({0, 0}));     // nothing compared
}

}  // namespace
}  // namespace brind::media
