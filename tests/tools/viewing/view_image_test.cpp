#include <gtest/gtest.h>

#include <thread>

#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"
#include "tools/viewing/media_fixtures.hpp"
#include "tools/viewing/viewing_tools.hpp"

namespace brind::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using brind::testing::TempDir;

TEST(ViewLayout, GridsCellsAndShapes) {
    struct Case {
        std::size_t n;
        std::uint32_t columns, rows, cell_width;
    };
    const Case cases[] = {{2, 2, 1, 788}, {3, 2, 2, 788}, {4, 2, 2, 788}, {5, 3, 2, 522}, {6, 3, 2, 522},
                          {7, 3, 3, 522}, {9, 3, 3, 522}, {10, 4, 3, 390}, {12, 4, 3, 390}};
    for (const auto& c : cases) {
        const ViewLayout grid = view_layout(std::vector<PictureSize>(c.n, {100, 100}));
        EXPECT_EQ(grid.columns, c.columns) << c.n;
        EXPECT_EQ(grid.rows, c.rows) << c.n;
        EXPECT_EQ(grid.cell_width, c.cell_width) << c.n;
        EXPECT_EQ(grid.cell_height, c.cell_width) << c.n;
    }
    // The tallest picture sets the cells' shape, within 0.3 and 2.5.
    const ViewLayout three = view_layout({{1000, 500}, {500, 1000}, {300, 300}});
    EXPECT_EQ(three.cell_height, 1576u);
    EXPECT_EQ(three.canvas_width, 1600u);
    EXPECT_EQ(three.canvas_height, 3176u);
    EXPECT_EQ(view_layout({{1000, 100}, {1000, 100}}).cell_height, 236u);
    EXPECT_EQ(view_layout({{10, 1000}, {0, 0}}).cell_height, 1970u);
    EXPECT_EQ(scaled_size({10000, 3}, 0.14), (PictureSize{1400, 1}));
    EXPECT_EQ(numbered_path_list({"a", "b"}), (std::vector<std::string>{"1 = a", "2 = b"}));
}

class ViewImage : public ::testing::Test {
protected:
    void SetUp() override {
        setup_.programs = {.path_variable = "/usr/bin", .fallback_folders = {}};
        setup_.temp_root = dir_.path() / "tmp";
        fs::create_directories(setup_.temp_root);
        setup_.views_folder = data_.path() / "views";
    }
    ToolContext context() const { return ToolContext{.workspace_root = dir_.path(), .stop = runtime::make_cancel_token()}; }
    Result<json> view(const json& args) const { return tool_view_image(context(), args, setup_); }
    fs::path at(const std::string& name) const { return dir_.path() / name; }

    // A PNG of one colour.
    fs::path picture(const std::string& name, std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> rgb) const {
        brind::testing::put_file(at(name), *raster::encode_png(raster::filled(w, h, raster::Layout::rgb, std::move(rgb))));
        return at(name);
    }
    static raster::Image output(const json& result) {
        return raster::decode(brind::testing::file_text(result["path"].get<std::string>())).value_or(raster::Image{});
    }

    TempDir dir_{"brind-view"};
    TempDir data_{"brind-view-data"};
    ViewingSetup setup_;
};

// The CRC of PNG chunks.
std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (const char b : bytes) {
        c ^= static_cast<unsigned char>(b);
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

bool near(const std::uint8_t* p, std::vector<int> rgb, int tolerance = 6) {
    for (int k = 0; k < 3; ++k)
        if (std::abs(p[k] - rgb[k]) > tolerance) return false;
    return true;
}

TEST_F(ViewImage, OnePictureKeepsItsSizeUpToTheBound) {
    picture("small.png", 800, 600, {200, 30, 30});
    picture("wide.png", 4000, 1000, {30, 200, 30});
    const auto small = view({{"path", "small.png"}});
    ASSERT_TRUE(small) << small.error().long_form();
    EXPECT_EQ((*small)["width"], 800);
    EXPECT_EQ((*small)["height"], 600);
    EXPECT_EQ((*small)["images"], 1);
    EXPECT_EQ((*small)["attachNote"], "The image is \"" + at("small.png").string() + "\". Look at the picture itself to judge it.");
    const raster::Image out = output(*small);
    EXPECT_EQ(out.width, 800u);
    EXPECT_TRUE(near(out.at(400, 300), {200, 30, 30}));
    EXPECT_TRUE(fs::path((*small)["path"].get<std::string>()).filename().string().starts_with("view-"));
    // The views stay out of the user's project.
    EXPECT_EQ(fs::path((*small)["path"].get<std::string>()).parent_path(), data_.path() / "views");
    EXPECT_FALSE(fs::exists(at(".brindlemarsh")));
    const auto wide = view({{"path", "wide.png"}});
    ASSERT_TRUE(wide);
    EXPECT_EQ((*wide)["width"], 1600);
    EXPECT_EQ((*wide)["height"], 400);
}

TEST_F(ViewImage, ThreePicturesAreTiledAndPlaced) {
    picture("a.png", 1000, 500, {220, 20, 20});
    picture("b.png", 500, 1000, {20, 220, 20});
    picture("c.png", 300, 300, {20, 20, 220});
    const auto got = view({{"paths", {"a.png", "b.png", "c.png"}}});
    ASSERT_TRUE(got) << got.error().long_form();
    EXPECT_EQ((*got)["width"], 1600);
    EXPECT_EQ((*got)["height"], 3176);
    EXPECT_EQ((*got)["attachNote"], "The 3 images are tiled 2 across and 2 down, numbered left to right and top to bottom: 1 = " +
                                        at("a.png").string() + "; 2 = " + at("b.png").string() + "; 3 = " + at("c.png").string() +
                                        ". Look at the picture itself to judge it.");
    const raster::Image out = output(*got);
    // a: 788 × 394 centred in a 788 × 1576 cell at (8, 8); b fills the cell at (804, 8);
    // c: 788 × 788 centred in the cell at (8, 1592), from y = 1592 + 394.
    EXPECT_TRUE(near(out.at(400, 8 + 591 + 10), {220, 20, 20}));
    EXPECT_TRUE(near(out.at(400, 8 + 591 - 10), {18, 18, 22}));
    EXPECT_TRUE(near(out.at(1200, 20), {20, 220, 20}));
    EXPECT_TRUE(near(out.at(1200, 1570), {20, 220, 20}));
    EXPECT_TRUE(near(out.at(400, 1986 + 10), {20, 20, 220}));
    EXPECT_TRUE(near(out.at(400, 1986 - 10), {18, 18, 22}));
    EXPECT_TRUE(near(out.at(400, 1986 + 788 - 10), {20, 20, 220}));
    EXPECT_TRUE(near(out.at(1200, 2400), {18, 18, 22}));
}

TEST_F(ViewImage, ListsCountsAndRefusals) {
    picture("a.png", 40, 30, {1, 2, 3});
    picture("b.png", 40, 30, {1, 2, 3});
    const auto two = view({{"path", "a.png"}, {"paths", {"b.png", 7}}});
    ASSERT_TRUE(two) << two.error().long_form();
    EXPECT_EQ((*two)["images"], 2);
    EXPECT_EQ((*two)["captured"], at("a.png").string());
    // The same pictures give the same file again.
    EXPECT_EQ((*view({{"paths", {"a.png", "b.png"}}}))["path"], (*two)["path"]);

    // A file claiming 100,000 × 100,000 pixels in a few bytes.
    const std::string png = *raster::encode_png(raster::filled(1, 1, raster::Layout::rgb));
    std::string bomb = png;
    bomb.replace(16, 8, std::string("\x00\x01\x86\xa0\x00\x01\x86\xa0", 8));
    const std::uint32_t crc = crc32(std::string_view(bomb).substr(12, 17));
    for (int i = 0; i < 4; ++i) bomb[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
    brind::testing::put_file(at("bomb.png"), bomb);

    const std::pair<json, std::string> cases[] = {
        {json::object(), "name an image with path, or several with paths"},
        {{{"path", "  "}, {"paths", {1, 2}}}, "name an image with path, or several with paths"},
        {{{"paths", std::vector<std::string>(13, "a.png")}}, "at most 12 images per call - look at the rest in a second call"},
        {{{"path", "missing.png"}}, "no image at " + at("missing.png").string()},
        {{{"paths", {"a.png", "bomb.png"}}},
         at("bomb.png").string() + ": the picture is 100000x100000 pixels, more than 100000000 can be opened"},
    };
    for (const auto& [args, want] : cases) {
        const auto r = view(args);
        ASSERT_FALSE(r) << args.dump();
        EXPECT_EQ(r.error().message(), want);
    }
    ToolContext stopped = context();
    stopped.stop->raise();
    EXPECT_EQ(tool_view_image(stopped, {{"path", "a.png"}}, setup_).error().message(), "cancelled");
}

TEST_F(ViewImage, APngOrJpegThePictureCoreRefusesNeverReachesFfmpeg) {
    // A stand-in ffmpeg that notes each run: the refusals below must leave no note.
    const fs::path bin = dir_.path() / "bin", ran = dir_.path() / "ffmpeg-ran";
    brind::testing::put_file(bin / "ffmpeg", "#!/bin/sh\necho \"$@\" >> '" + ran.string() + "'\nexit 1\n");
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    setup_.programs = {.path_variable = bin.string(), .fallback_folders = {}};

    // 10000 x 10000 pixels, exactly the most the core opens, in one-byte IDAT chunks.
    const std::string png = *raster::encode_png(raster::filled(1, 1, raster::Layout::rgb));
    std::string chunked = png.substr(0, 33);
    chunked.replace(16, 8, std::string("\x00\x00\x27\x10\x00\x00\x27\x10", 8));
    const std::uint32_t head_crc = crc32(std::string_view(chunked).substr(12, 17));
    for (int i = 0; i < 4; ++i) chunked[29 + i] = static_cast<char>(head_crc >> (24 - 8 * i));
    for (int k = 0; k < 1000; ++k) {
        std::string chunk = std::string("\x00\x00\x00\x01IDAT", 8) + char(k == 0 ? 0x78 : 0);
        const std::uint32_t crc = crc32(std::string_view(chunk).substr(4));
        for (int i = 0; i < 4; ++i) chunk += static_cast<char>(crc >> (24 - 8 * i));
        chunked += chunk;
    }
    chunked += png.substr(png.size() - 12);
    brind::testing::put_file(at("chunked.png"), chunked);
    brind::testing::put_file(at("damaged.png"), std::string("\x89PNG\r\n\x1a\n", 8) + "not the rest of a PNG");
    brind::testing::put_file(at("damaged.jpg"), std::string("\xff\xd8\xff\xe0", 4) + "not the rest of a JPEG");
    for (const char* name : {"chunked.png", "damaged.png", "damaged.jpg"}) {
        const auto r = view({{"path", name}});
        ASSERT_FALSE(r) << name;
        EXPECT_TRUE(r.error().message().starts_with(at(name).string() + ": ")) << r.error().message();
    }
    EXPECT_FALSE(fs::exists(ran));
    // What is no PNG or JPEG by its first bytes still goes to ffmpeg, whatever its name.
    brind::testing::put_file(at("words.png"), "not a picture at all");
    EXPECT_EQ(view({{"path", "words.png"}}).error().message(), at("words.png").string() + " could not be opened as an image");
    EXPECT_TRUE(fs::exists(ran));
}

TEST_F(ViewImage, OtherFormatsGoThroughFfmpegEachInAFileOfItsOwn) {
    if (!brind::testing::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    struct Colour {
        const char* name;
        std::vector<int> rgb;
    };
    const Colour colours[] = {{"red", {255, 0, 0}},      {"lime", {0, 255, 0}},     {"blue", {0, 0, 255}},
                              {"yellow", {255, 255, 0}}, {"cyan", {0, 255, 255}},   {"magenta", {255, 0, 255}},
                              {"white", {255, 255, 255}}, {"black", {0, 0, 0}},     {"gray", {128, 128, 128}},
                              {"orange", {255, 165, 0}}, {"purple", {128, 0, 128}}, {"navy", {0, 0, 128}}};
    // All twelve pictures from one ffmpeg: each start of it costs more than the picture.
    std::vector<std::string> make;
    for (const Colour& c : colours) make.insert(make.end(), {"-f", "lavfi", "-i", std::string("color=c=") + c.name + ":s=64x48"});
    for (int i = 0; i < 12; ++i)
        make.insert(make.end(), {"-map", std::to_string(i), "-frames:v", "1", at("p" + std::to_string(i) + ".webp").string()});
    brind::testing::ffmpeg(make);
    brind::testing::put_file(at("words.webp"), "not a picture at all");
    ASSERT_TRUE(fs::exists(at("p0.webp")));

    const auto one = view({{"path", "p0.webp"}});
    ASSERT_TRUE(one) << one.error().long_form();
    EXPECT_TRUE(near(output(*one).at(32, 24), {255, 0, 0}, 12));
    EXPECT_EQ(view({{"path", "words.webp"}}).error().message(), at("words.webp").string() + " could not be opened as an image");

    // Twelve conversions at once: each call keeps its own picture.
    std::vector<Result<json>> results(12);
    std::vector<std::thread> calls;
    for (int i = 0; i < 12; ++i)
        calls.emplace_back([&, i] { results[i] = view({{"path", "p" + std::to_string(i) + ".webp"}}); });
    for (auto& t : calls) t.join();
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(results[i]) << i << ": " << results[i].error().long_form();
        const raster::Image got = output(*results[i]);
        ASSERT_EQ(got.width, 64u);
        // Lossy WebP moves a colour a little; the twelve lie much further apart than that.
        EXPECT_TRUE(near(got.at(32, 24), colours[i].rgb, 24)) << colours[i].name;
    }
    EXPECT_TRUE(fs::is_empty(setup_.temp_root / "brindlemarsh"));

    // Without ffmpeg the message names the file and how to get ffmpeg.
    setup_.programs = {.path_variable = "", .fallback_folders = {}};
    EXPECT_EQ(view({{"path", "p1.webp"}}).error().message(),
              at("p1.webp").string() +
                  " is not a PNG or JPEG, and opening other formats needs ffmpeg (watching a video needs the free ffmpeg tool, "
                  "and this computer does not have it yet. Install it once with your package manager (on Ubuntu or Mint: `sudo "
                  "apt install ffmpeg`), then ask again.)");
}

}  // namespace
}  // namespace brind::tools
