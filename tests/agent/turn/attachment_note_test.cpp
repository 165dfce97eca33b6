// The attachment note of a user's message and the pictures that go with it.
#include "agent/turn/attachment_note.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fixtures/temp_dir.hpp"
#include "platform/base64.hpp"
#include "platform/raster.hpp"

namespace brind::agent {
namespace {

namespace fs = std::filesystem;

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(AttachmentNote, EveryLineBySideAndOutcome) {
    const auto a = [](const char* name, const char* kind, const char* mime, std::uint64_t size) {
        return Attachment{.path = std::string("/p/") + name, .name = name, .kind = kind, .mime = mime, .size = size};
    };
    const struct {
        Attachment attachment;
        bool chat_side;
        bool sent;
        std::string line;
    } cases[] = {
        {a("old.DOC", "file", "application/msword", 500), false, false,
         "- old.DOC (application/msword, 500 B) at /p/old.DOC - an older Office file in the binary format, so its "
         "text is not directly readable. Ask the user to re-save it as .docx/.xlsx/.pptx.\n"},
        {a("old.DOC", "file", "application/msword", 500), true, false,
         "- old.DOC (application/msword, 500 B) at /p/old.DOC - an older Office file in the binary format, which "
         "can't be read; ask the user to re-save it as .docx/.xlsx/.pptx.\n"},
        {a("deck.pptx", "file", "application/zip", 2048), false, false,
         "- deck.pptx (application/zip, 2 KB) at /p/deck.pptx - an Office file, which is really a ZIP of XML. Its "
         "text can be read without any extra tools: print ppt/slides/*.xml from the ZIP with unzip (for example "
         "`unzip -p report.docx word/document.xml`).\n"},
        {a("pic.png", "image", "image/png", 2048000), false, true,
         "- pic.png (image, image/png, 2.0 MB) at /p/pic.png - shown to you in this message.\n"},
        {a("big.png", "image", "image/png", 4000000), true, true,
         "- big.png (image, image/png, 3.8 MB) at /p/big.png - shown to you in this message as a scaled-down copy.\n"},
        // A picture that did not go with the message is never described as shown.
        {a("big.png", "image", "image/png", 4000000), false, false,
         "- big.png (image, image/png, 3.8 MB) at /p/big.png - not sent inline; look at it with `view_image`.\n"},
        {a("d.svg", "image", "image/svg+xml", 900), true, false,
         "- d.svg (image, image/svg+xml, 900 B) at /p/d.svg - not sent inline; look at it with `view_image`.\n"},
        {a("doc.pdf", "file", "application/pdf", 500), true, false,
         "- doc.pdf (application/pdf, 500 B) at /p/doc.pdf - saved on disk; read it with `read_document`.\n"},
        {a("doc.pdf", "file", "application/pdf", 500), false, false,
         "- doc.pdf (PDF, 500 B, application/pdf) at /p/doc.pdf - a document, saved on disk. Extracting its text is "
         "often awkward; `take_screenshot` with this path opens it and captures real pixels, which is usually the "
         "fastest way to read it.\n"},
        {a("clip.mp4", "video", "video/mp4", 500), false, false,
         "- clip.mp4 (video, video/mp4, 500 B) at /p/clip.mp4 - saved on disk. Watch it with `watch_video`: it "
         "returns a contact sheet of frames already shown to you, with a legend of the frame times. Never extract "
         "frames by hand with ffmpeg.\n"},
        {a("a.wav", "audio", "audio/wav", 500), true, false,
         "- a.wav (audio, audio/wav, 500 B) at /p/a.wav - saved on disk; you cannot listen to it.\n"},
        {a("notes.txt", "file", "text/plain", 500), false, false,
         "- notes.txt (text/plain, 500 B) at /p/notes.txt - read it from that path.\n"},
    };
    for (const auto& c : cases) {
        const std::vector<Attachment> one{c.attachment};
        EXPECT_EQ(build_attachment_note(one, {c.sent}, c.chat_side), "\n\n[Attached files]\n" + c.line)
            << c.attachment.name << (c.chat_side ? " chat" : " code");
    }
    EXPECT_EQ(build_attachment_note({}, {}, false), "");
    EXPECT_EQ(attach_files({}, true), (std::pair<std::string, std::vector<std::string>>{}));
}

// Noise does not compress, so the file is as large as its pixels.
std::string noise_png(std::uint32_t width, std::uint32_t height) {
    raster::Image image = raster::filled(width, height, raster::Layout::rgb);
    std::mt19937 random(7);
    for (auto& sample : image.pixels) sample = static_cast<std::uint8_t>(random());
    return *raster::encode_png(image);
}

TEST(AttachFiles, LargePngTravelsAsBoundedJpeg) {
    testing::TempDir dir;
    const fs::path path = dir.path() / "big.png";
    const std::string png = noise_png(2000, 700);
    ASSERT_GT(png.size(), 4'000'000u);
    write_bytes(path, png);
    const std::vector<Attachment> files{
        {.path = path.string(), .name = "big.png", .kind = "image", .mime = "image/png", .size = png.size()}};

    const auto [note, images] = attach_files(files, false);
    ASSERT_EQ(images.size(), 1u);
    const std::string prefix = "data:image/jpeg;base64,";
    ASSERT_TRUE(images[0].starts_with(prefix));
    EXPECT_LE(images[0].size() - prefix.size(), 3u * 1024 * 1024);
    const auto jpeg = base64::decode_strict(std::string_view(images[0]).substr(prefix.size()));
    ASSERT_TRUE(jpeg);
    const auto size = raster::read_size(*jpeg);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (raster::Size{1600, 560}));
    EXPECT_NE(note.find("shown to you in this message as a scaled-down copy."), std::string::npos);
}

TEST(AttachFiles, SmallPictureTravelsAsPreviewOrBytes) {
    testing::TempDir dir;
    const fs::path path = dir.path() / "small.png";
    const std::string png = noise_png(8, 8);
    write_bytes(path, png);
    Attachment file{.path = path.string(), .name = "small.png", .kind = "image", .mime = "image/png", .size = png.size()};
    EXPECT_EQ(inline_image_data_url(file), "data:image/png;base64," + base64::encode(png));
    file.preview_data_url = "data:image/png;base64,AAAA";
    EXPECT_EQ(inline_image_data_url(file), "data:image/png;base64,AAAA");
}

TEST(AttachFiles, PictureThatCannotBeSentIsNeverPromised) {
    testing::TempDir dir;
    const fs::path broken = dir.path() / "broken.png";
    write_bytes(broken, std::string(3 * 1024 * 1024 + 10, 'x'));
    const std::vector<Attachment> files{
        {.path = broken.string(), .name = "broken.png", .kind = "image", .mime = "image/png", .size = 3 * 1024 * 1024 + 10},
        {.path = (dir.path() / "gone.png").string(), .name = "gone.png", .kind = "image", .mime = "image/png", .size = 100},
    };
    for (bool chat_side : {false, true}) {
        const auto [note, images] = attach_files(files, chat_side);
        EXPECT_TRUE(images.empty());
        EXPECT_EQ(note.find("shown to you"), std::string::npos) << note;
        EXPECT_NE(note.find("look at it with `view_image`"), std::string::npos);
    }
}

}  // namespace
}  // namespace brind::agent
