// The shared routines of a turn: inline pictures, attachment sizes, Office text places,
// computer-use requests and program look-up.
#include "agent/run/agent_routines.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/temp_dir.hpp"

namespace brind::agent {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t k_mib = 1024 * 1024;

TEST(ImageFitsInline, BySizeTypeAndKind) {
    const struct {
        const char* kind;
        const char* mime;
        std::uint64_t size;
        bool fits;
    } cases[] = {
        {"image", "image/png", 4 * k_mib, true},
        {"image", "image/gif", 4 * k_mib, false},
        {"image", "image/gif", 3 * k_mib, true},
        {"image", "image/webp", 3 * k_mib + 1, false},
        {"image", "image/svg+xml", 1024, false},
        {"image", "image/jpeg", 48 * k_mib, true},
        {"image", "image/jpeg", 48 * k_mib + 1, false},
        {"image", "image/jpeg", 60 * k_mib, false},
        {"image", "image/PNG", 4 * k_mib, false},  // the media type is compared exactly
        {"file", "image/png", 1024, false},
        {"Image", "image/png", 1024, false},
    };
    for (const auto& c : cases) {
        Attachment a{.kind = c.kind, .mime = c.mime, .size = c.size};
        EXPECT_EQ(image_fits_inline(a), c.fits) << c.kind << " " << c.mime << " " << c.size;
    }
}

TEST(OfficeTextLocation, ByExtensionIgnoringAsciiCase) {
    using Opt = std::optional<std::string_view>;
    const struct {
        const char* name;
        Opt place;
    } cases[] = {
        {"Report.DOCX", "word/document.xml"},
        {"sales.xlsx", "xl/sharedStrings.xml and xl/worksheets/*.xml"},
        {"deck.Pptx", "ppt/slides/*.xml"},
        {"slides.ppt", std::nullopt},
        {"notes.docx.txt", std::nullopt},
        {"docx", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(office_text_location(c.name), c.place) << c.name;
}

TEST(AsksForComputerUse, PhrasesMustStandAsWholeWords) {
    const struct {
        const char* text;
        bool asks;
    } cases[] = {
        {"Please take over my PC and use-the-computer to fix it", true},
        {"use the pc-case", true},
        {"my screenshots", false},
        {"control my computers", false},
        {"Can you look at MY SCREEN?", true},
        {"use_my_pc now", true},
        {"use\tthe\n\ncomputer", true},
        {"Gamitin mo ang PC para dito", true},
        {"turn on computer use", true},
        {"micro computer used", false},
        {"2my screen", false},            // a digit before the phrase
        {"écran: my screené", false},     // a non-ASCII letter after it
        {"use the computer", true},
        {"a computer", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(asks_for_computer_use(c.text), c.asks) << c.text;
}

void make_file(const fs::path& path, fs::perms perms) {
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, perms);
}

TEST(FindFirstCommand, OnlyAnExecutableFileOfTheBareName) {
    testing::TempDir dir;
    const fs::path plain = dir.path() / "plain", tools = dir.path() / "tools", windows = dir.path() / "windows",
                   links = dir.path() / "links", folders = dir.path() / "folders";
    for (const auto& p : {plain, tools, windows, links, folders}) fs::create_directory(p);
    make_file(plain / "git", fs::perms::owner_read | fs::perms::owner_write);
    make_file(tools / "git", fs::perms::owner_all);
    make_file(windows / "code.cmd", fs::perms::owner_all);
    make_file(windows / "code.exe", fs::perms::owner_all);
    fs::create_symlink(tools / "git", links / "code");
    fs::create_directory(folders / "code");

    const std::vector<std::string> names{"code", "git"};
    auto find = [&](std::vector<fs::path> in) { return find_first_command(names, in); };
    EXPECT_EQ(find({plain}), std::nullopt);  // a git without an execute bit cannot run
    EXPECT_EQ(find({plain, tools}), "git");
    EXPECT_EQ(find({windows}), std::nullopt);  // code.cmd and code.exe are not code
    EXPECT_EQ(find({tools, links}), "code");   // a link to an executable counts; names come first
    EXPECT_EQ(find({folders}), std::nullopt);  // a folder is not a program
    EXPECT_EQ(find({dir.path() / "missing"}), std::nullopt);
    EXPECT_EQ(find({}), std::nullopt);
}

TEST(AttachmentSizeText, UnitsAndDecimals) {
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},          {500, "500 B"},          {1023, "1023 B"},          {1024, "1 KB"},
        {2048, "2 KB"},      {1536, "2 KB"},          {1048576, "1.0 MB"},       {2048000, "2.0 MB"},
        {4000000, "3.8 MB"}, {1073741824, "1.0 GB"}, {1610612736, "1.5 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(attachment_size_text(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace brind::agent
