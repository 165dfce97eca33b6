// The window-look and media commands' own rules: which look a text names, and which files
// may enter the file scope.
#include "settings/window_look_commands.hpp"

#include "shell/file_scope.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace brind;
namespace fs = std::filesystem;

TEST(WindowLook, OnlyTheTwoLooksAreKeptExactly) {
    const std::pair<std::string, std::string> cases[] = {
        {"fable", "fable"}, {"  astra \n", "astra"}, {"Fable", ""}, {"", ""}, {"astra2", ""},
    };
    for (const auto& [text, look] : cases) EXPECT_EQ(settings::cu_look_named(text), look) << text;
}

TEST(MediaScope, AllowsMediaFilesByWhatThePathResolvesTo) {
    char tmpl[] = "/tmp/brind-media-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = fs::canonical(tmpl);
    for (const char* name : {"song.MP4", "notes.txt", "pic.jpg", "id_rsa"}) std::ofstream(dir / name) << "x";
    fs::create_directory(dir / "clip.mp4");
    fs::create_symlink(dir / "pic.jpg", dir / "link.bin");
    fs::create_symlink(dir / "id_rsa", dir / "x.png");
    fs::create_symlink(dir / "nowhere.png", dir / "dangling.png");

    struct Case {
        std::string path;
        std::string error;    // empty: allowed
        fs::path in_scope{};  // what an allowed path puts in the scope
    };
    const Case cases[] = {
        {"  " + (dir / "song.MP4").string() + " ", "", dir / "song.MP4"},
        {(dir / "notes.txt").string(), "that is not a media file"},
        {(dir / "clip.mp4").string(), "that file is gone"},
        {(dir / "missing.mp3").string(), "that file is gone"},
        {(dir / "dangling.png").string(), "that file is gone"},
        // A link is judged by the file it points at, and that file enters under its own name.
        {(dir / "link.bin").string(), "", dir / "pic.jpg"},
        {(dir / "x.png").string(), "that is not a media file"},
    };
    shell::FileScope scope;
    for (const auto& c : cases) {
        auto r = settings::allow_media(scope, c.path);
        EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.path;
        if (r) {
            EXPECT_TRUE(scope.contains(c.in_scope.string())) << c.path;
        }
    }
    for (const char* name : {"link.bin", "x.png", "id_rsa", "notes.txt"})
        EXPECT_FALSE(scope.contains((dir / name).string())) << name;
    fs::remove_all(dir);
}
