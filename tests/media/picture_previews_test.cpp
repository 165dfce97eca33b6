#include "media/media_commands.hpp"
#include "media/picture_previews.hpp"

#include <gtest/gtest.h>

#include <future>
#include <random>

#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "fixtures/files.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/base64.hpp"
#include "platform/raster.hpp"
#include "state/app_state.hpp"
#include "state/paths.hpp"
#include "state/settings.hpp"

namespace brind::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The media commands on a dispatcher of their own, with a project open, no window.
class Previews : public ::testing::Test {
protected:
    Previews() {
        env_.set("XDG_DATA_HOME", (home_.path() / "data").c_str());
        state::reset_app_data_dir_for_tests();
        fs::create_directories(project());
        auto state = state::AppState::create(state::fresh_settings(), project());
        services_ = std::make_shared<commands::Services>(commands::Services{.state = state});
        dispatcher_ = std::make_unique<commands::Dispatcher>([](std::function<void()> task) { task(); }, services_);
        register_media_commands(*dispatcher_);
    }
    fs::path project() const { return home_.path() / "project"; }
    fs::path at(const std::string& name) const { return project() / name; }

    shell::ReplyOutcome call(const std::string& name, const std::string& path) {
        auto settled = std::make_shared<std::promise<shell::ReplyOutcome>>();
        shell::Invocation invocation;
        invocation.name = name;
        invocation.payload = json{{"path", path}};
        invocation.webview_label = "main";
        invocation.reply = shell::Reply([settled](shell::ReplyOutcome o) { settled->set_value(std::move(o)); });
        auto answer = settled->get_future();
        EXPECT_TRUE(dispatcher_->dispatch_invoke(std::move(invocation))) << name;
        if (answer.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return {false, "unsettled"};
        return answer.get();
    }

    brind::testing::TempDir home_{"brind-previews"};
    brind::testing::ScopedEnv env_;
    std::shared_ptr<commands::Services> services_;
    std::unique_ptr<commands::Dispatcher> dispatcher_;
};

// Noise does not compress, so its PNG is as large as its pixels.
raster::Image noise(std::uint32_t w, std::uint32_t h, raster::Layout layout = raster::Layout::rgb) {
    raster::Image image = raster::filled(w, h, layout);
    std::mt19937 random(w * 31 + h);
    for (auto& v : image.pixels) v = static_cast<std::uint8_t>(random());
    return image;
}

// Gentle shades with some grain: a photo's size as JPEG.
raster::Image photo(std::uint32_t w, std::uint32_t h) {
    raster::Image image = raster::filled(w, h, raster::Layout::rgb);
    std::mt19937 random(7);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = image.at(x, y);
            p[0] = static_cast<std::uint8_t>(x * 255 / w), p[1] = static_cast<std::uint8_t>(y * 255 / h);
            p[2] = static_cast<std::uint8_t>(random() % 64 + 96);
        }
    return image;
}

// The PNG of `image`, padded after its end to exactly `size` bytes when that is larger.
std::string png_of(const raster::Image& image, std::size_t size = 0) {
    std::string png = *raster::encode_png(image);
    if (png.size() < size) png.resize(size, '\0');
    return png;
}

struct Url {
    std::string type;
    std::string bytes;
};
Url parse_url(const json& value) {
    const std::string text = value.get<std::string>();
    const auto semi = text.find(";base64,");
    if (!text.starts_with("data:") || semi == std::string::npos) return {};
    return {text.substr(5, semi - 5), base64::decode_lenient(std::string_view(text).substr(semi + 8))};
}

TEST_F(Previews, SmallFilesPassLargePicturesShrink) {
    const std::string under = png_of(noise(270, 270), 225'280);
    ASSERT_EQ(under.size(), 225'280u);
    std::string over = under;
    over.push_back('\0');
    brind::testing::put_file(at("under.png"), under);
    brind::testing::put_file(at("over.png"), over);
    brind::testing::put_file(at("big.jpg"), *raster::encode_jpeg(photo(2800, 2100), 97));
    brind::testing::put_file(at("long.png"), png_of(noise(1401, 10), 300'000));
    brind::testing::put_file(at("thin.png"), png_of(noise(10000, 3), 300'000));
    brind::testing::put_file(at("square.png"), png_of(noise(1200, 900)));
    brind::testing::put_file(at("clear.png"), png_of(noise(800, 600, raster::Layout::rgba)));
    brind::testing::put_file(at("picture.webp"), "RIFF\x10\0\0\0WEBPVP8 " + std::string(1 << 20, 'w'));
    brind::testing::put_file(at("picture.bmp"), "BM" + std::string(1 << 20, 'b'));
    brind::testing::put_file(at("PHOTO.JPG"), *raster::encode_jpeg(photo(40, 30), 80));
    brind::testing::put_file(at(".png"), png_of(noise(4, 4)));
    brind::testing::put_file(at("noext"), png_of(noise(4, 4)));
    brind::testing::put_file(at("broken.png"), png_of(noise(600, 600)).substr(0, 400'000));
    struct Case {
        const char* file;
        const char* type;
        std::uint32_t width = 0, height = 0;  // of a shrunk preview; 0: the file itself
    };
    const Case cases[] = {
        {"under.png", "image/png"},
        {"over.png", "image/jpeg", 270, 270},
        {"big.jpg", "image/jpeg", 1400, 1050},
        {"long.png", "image/jpeg", 1400, 10},
        {"thin.png", "image/jpeg", 1400, 1},
        {"square.png", "image/jpeg", 1200, 900},
        {"clear.png", "image/jpeg", 800, 600},
        {"picture.webp", "image/webp"},
        {"picture.bmp", "image/bmp"},
        {"PHOTO.JPG", "image/jpeg"},
        {".png", "application/octet-stream"},
        {"noext", "application/octet-stream"},
        {"broken.png", "image/png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto got = call("read_image_preview", c.file);
        ASSERT_TRUE(got.ok) << got.value;
        const Url url = parse_url(got.value);
        EXPECT_EQ(url.type, c.type);
        const std::string file = brind::testing::file_text(at(c.file));
        if (c.width == 0) {
            EXPECT_EQ(url.bytes, file);
            continue;
        }
        EXPECT_LT(url.bytes.size(), file.size());
        const auto preview = raster::decode(url.bytes);
        ASSERT_TRUE(preview);
        EXPECT_EQ(preview->width, c.width);
        EXPECT_EQ(preview->height, c.height);
        EXPECT_EQ(preview->layout, raster::Layout::rgb);  // transparency is gone
    }
    // The photo comes down to a few hundred kilobytes.
    EXPECT_LE(parse_url(call("read_image_preview", "big.jpg").value).bytes.size(), k_preview_good_bytes);
}

TEST_F(Previews, DataUrlsCarryTheWholeFileAndPathsStayInTheProject) {
    std::string big(12u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
    brind::testing::put_file(at("huge.png"), big);
    const auto whole = call("read_image_data_url", at("huge.png").string());
    ASSERT_TRUE(whole.ok);
    const Url url = parse_url(whole.value);
    EXPECT_EQ(url.type, "image/png");
    EXPECT_TRUE(url.bytes == big);

    brind::testing::TempDir outside{"brind-outside"};
    brind::testing::put_file(outside.path() / "secret.png", "x");
    for (const char* command : {"read_image_preview", "read_image_data_url"}) {
        const auto refused = call(command, (outside.path() / "secret.png").string());
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value, "path is outside the project") << command;
    }
    const auto missing_preview = call("read_image_preview", "gone.png");
    EXPECT_FALSE(missing_preview.ok);
    EXPECT_EQ(missing_preview.value, "could not read " + at("gone.png").string());
    const auto missing_url = call("read_image_data_url", "gone.png");
    EXPECT_FALSE(missing_url.ok);
    EXPECT_EQ(missing_url.value, "No such file or directory (os error 2)");
}

TEST(PictureExtensions, TheOneTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.png", "image/png"},   {"a.JPG", "image/jpeg"},  {"a.jpeg", "image/jpeg"},   {"a.gif", "image/gif"},
        {"a.Bmp", "image/bmp"},   {"a.svg", "image/svg+xml"}, {"a.webp", "image/webp"}, {"a.avif", "application/octet-stream"},
        {".png", "application/octet-stream"}, {"a", "application/octet-stream"},  {"..", "application/octet-stream"},
        {"a.", "application/octet-stream"},   {"a.tar.png", "image/png"},          {"a.\xff", "application/octet-stream"},
    };
    for (const auto& [name, mime] : cases) EXPECT_EQ(picture_mime_for_extension(fs::path("/x") / name), mime) << name;
}

}  // namespace
}  // namespace brind::media
