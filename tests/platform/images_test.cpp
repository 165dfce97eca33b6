#include "platform/images.hpp"

#include <sys/stat.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "fixtures/temp_dir.hpp"
#include "platform/base64.hpp"

namespace brind::images {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

struct Unref {
    void operator()(void* object) const { g_object_unref(object); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, Unref>;

// A picture of one colour saved as `format` ("png" or "jpeg").
void write_picture(const fs::path& path, int width, int height, const char* format, bool alpha = false) {
    Pixbuf picture(gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height));
    ASSERT_TRUE(picture);
    gdk_pixbuf_fill(picture.get(), 0x3366ccff);
    ASSERT_TRUE(gdk_pixbuf_save(picture.get(), path.c_str(), format, nullptr, nullptr));
}

void write_text(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The picture a JPEG data URL carries, decoded again.
Pixbuf decode_jpeg_url(const std::string& url) {
    const std::string prefix = "data:image/jpeg;base64,";
    if (!url.starts_with(prefix)) return nullptr;
    const Result<std::string> bytes = base64::decode_strict(std::string_view(url).substr(prefix.size()));
    if (!bytes || sniff_media_type(*bytes) != std::optional<std::string_view>("image/jpeg")) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* picture = gdk_pixbuf_loader_get_pixbuf(loader);
    Pixbuf out(picture ? GDK_PIXBUF(g_object_ref(picture)) : nullptr);
    g_object_unref(loader);
    return out;
}

TEST(ImageSignatures, MediaTypeComesFromTheFirstBytes) {
    const struct {
        std::string bytes;
        std::optional<std::string_view> type;
    } cases[] = {
        {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
        {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
        {"GIF87a....", "image/gif"},
        {"GIF89a....", "image/gif"},
        {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
        {"RIFF\x10\0\0\0WAVEfmt "s, std::nullopt},
        {"RIFF\x10\0\0\0WEB"s, std::nullopt},
        {"\x89PNG\r\n", std::nullopt},
        {"-----BEGIN OPENSSH PRIVATE KEY-----", std::nullopt},
        {"BM\x36\0\0\0"s, std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sniff_media_type(c.bytes), c.type) << c.bytes;
}

TEST(ReadPicture, ReadsOnlyRegularPictureFilesWithinTheBound) {
    testing::TempDir dir;
    const fs::path png = dir.path() / "shot.png";
    write_picture(png, 4, 3, "png");
    const Result<Picture> read = read_picture(png, 1 << 20);
    ASSERT_TRUE(read) << read.error().long_form();
    EXPECT_EQ(read->media_type, "image/png");
    EXPECT_EQ(read->bytes.size(), fs::file_size(png));

    const fs::path key = dir.path() / "id_rsa.png";
    write_text(key, "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n");
    const fs::path empty = dir.path() / "empty.png";
    write_text(empty, "");
    const fs::path link = dir.path() / "link.png";
    fs::create_symlink(png, link);
    const fs::path fifo = dir.path() / "pipe.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    EXPECT_FALSE(read_picture(key, 1 << 20));
    EXPECT_FALSE(read_picture(empty, 1 << 20));
    EXPECT_FALSE(read_picture(link, 1 << 20));  // the caller resolves links and checks where they lead
    EXPECT_FALSE(read_picture(fifo, 1 << 20));
    EXPECT_FALSE(read_picture(dir.path() / "missing.png", 1 << 20));
    EXPECT_FALSE(read_picture(dir.path(), 1 << 20));
    EXPECT_TRUE(read_picture(png, fs::file_size(png)));
    EXPECT_FALSE(read_picture(png, fs::file_size(png) - 1));
}

TEST(JpegDataUrl, ScalesTheLongerSideDownAndKeepsTheAspect) {
    testing::TempDir dir;
    const struct {
        int width, height;
        const char* format;
        bool alpha;
        int want_width, want_height;
    } cases[] = {
        {3000, 1000, "png", false, 1280, 427},
        {1000, 3000, "png", true, 427, 1280},
        {2560, 2560, "jpeg", false, 1280, 1280},
        {200, 100, "png", true, 200, 100},  // never enlarged
        {5000, 2, "png", false, 1280, 1},   // the shorter side keeps at least one pixel
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const fs::path path = dir.path() / ("in." + std::string(c.format));
        write_picture(path, c.width, c.height, c.format, c.alpha);
        const Result<std::string> url = image_to_jpeg_data_url(path);
        ASSERT_TRUE(url) << url.error().long_form();
        const Pixbuf out = decode_jpeg_url(*url);
        ASSERT_TRUE(out);
        EXPECT_EQ(gdk_pixbuf_get_width(out.get()), c.want_width);
        EXPECT_EQ(gdk_pixbuf_get_height(out.get()), c.want_height);
        EXPECT_FALSE(gdk_pixbuf_get_has_alpha(out.get()));
        EXPECT_LT(url->size(), 1'000'000u);
    }
}

TEST(JpegDataUrl, FailuresCarryTheirReason) {
    testing::TempDir dir;
    const fs::path text = dir.path() / "notes.png";
    write_text(text, "just some text");
    const Result<std::string> from_text = image_to_jpeg_data_url(text);
    ASSERT_FALSE(from_text);
    EXPECT_NE(from_text.error().long_form().find("not a PNG, JPEG, GIF or WebP picture"), std::string::npos);

    // A PNG signature over broken data passes the sniff but not the decoder.
    const Result<std::string> broken = jpeg_data_url_from_bytes(std::string("\x89PNG\r\n\x1a\ngarbage", 15));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message().starts_with("the picture cannot be decoded")) << broken.error().message();

    const fs::path png = dir.path() / "ok.png";
    write_picture(png, 8, 8, "png");
    EXPECT_FALSE(image_to_jpeg_data_url(png, 0));
    EXPECT_FALSE(image_to_jpeg_data_url(png, 1280, 101));
    EXPECT_FALSE(image_to_jpeg_data_url(dir.path() / "missing.png"));
}

}  // namespace
}  // namespace brind::images
