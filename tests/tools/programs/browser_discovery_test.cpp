#include "tools/programs/browser_discovery.hpp"

#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace brind::tools {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n";
}

// A scratch root for the fixed paths and scratch folders for the three variables.
class BrowserDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}) env.set(name, nullptr);
    }
    fs::path root() const { return scratch.path() / "root"; }
    fs::path at_root(const char* absolute) const { return root() / fs::path(absolute).relative_path(); }
    std::optional<fs::path> found() const { return find_chromium_browser(root()); }

    brind::testing::TempDir scratch;
    brind::testing::ScopedEnv env;
};

TEST_F(BrowserDiscovery, FixedPathsInTheirOrder) {
    EXPECT_FALSE(found());
    touch(at_root("/snap/bin/chromium"));
    EXPECT_EQ(found(), at_root("/snap/bin/chromium"));
    touch(at_root("/usr/bin/chromium-browser"));
    EXPECT_EQ(found(), at_root("/usr/bin/chromium-browser"));
    fs::create_directories(at_root("/usr/bin/chromium"));  // a folder is passed over
    EXPECT_EQ(found(), at_root("/usr/bin/chromium-browser"));
    touch(at_root("/usr/bin/brave-browser"));
    touch(at_root("/usr/bin/google-chrome-stable"));
    EXPECT_EQ(found(), at_root("/usr/bin/google-chrome-stable"));
    // A link is judged by what it leads to: a dangling one is passed over, a live one chosen.
    fs::create_symlink(scratch.path() / "missing", at_root("/usr/bin/google-chrome"));
    EXPECT_EQ(found(), at_root("/usr/bin/google-chrome-stable"));
    fs::remove(at_root("/usr/bin/google-chrome"));
    touch(scratch.path() / "real-chrome");
    fs::create_symlink(scratch.path() / "real-chrome", at_root("/usr/bin/google-chrome"));
    EXPECT_EQ(found(), at_root("/usr/bin/google-chrome"));
    touch(at_root("/usr/bin/microsoft-edge"));
    EXPECT_EQ(found(), at_root("/usr/bin/microsoft-edge"));
    touch(at_root("/Applications/Brave Browser.app/Contents/MacOS/Brave Browser"));
    EXPECT_EQ(found(), at_root("/Applications/Brave Browser.app/Contents/MacOS/Brave Browser"));
    touch(at_root("/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"));
    EXPECT_EQ(found(), at_root("/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"));
}

TEST_F(BrowserDiscovery, FoldersNamedByTheEnvironmentComeFirst) {
    const fs::path x86 = scratch.path() / "x86", programs = scratch.path() / "programs", local = scratch.path() / "local";
    touch(at_root("/usr/bin/microsoft-edge"));
    touch(local / "Google/Chrome/Application/chrome.exe");
    touch(programs / "BraveSoftware/Brave-Browser/Application/brave.exe");
    touch(x86 / "Google/Chrome/Application/chrome.exe");
    touch(x86 / "Microsoft/Edge/Application/msedge.exe");
    EXPECT_EQ(found(), at_root("/usr/bin/microsoft-edge")) << "unset variables name no folder";

    env.set("LOCALAPPDATA", local.c_str());
    EXPECT_EQ(found(), local / "Google/Chrome/Application/chrome.exe");
    env.set("ProgramFiles", programs.c_str());
    EXPECT_EQ(found(), programs / "BraveSoftware/Brave-Browser/Application/brave.exe");
    env.set("ProgramFiles(x86)", x86.c_str());
    EXPECT_EQ(found(), x86 / "Microsoft/Edge/Application/msedge.exe");
    env.set("ProgramFiles(x86)", "\xff\xfe");  // not UTF-8: no folder
    EXPECT_EQ(found(), programs / "BraveSoftware/Brave-Browser/Application/brave.exe");

    env.set("ProgramFiles(x86)", x86.c_str());
    const auto list = chromium_candidates(root());
    ASSERT_EQ(list.size(), 18u);
    EXPECT_EQ(list[3], programs / "Microsoft/Edge/Application/msedge.exe");
    EXPECT_EQ(list[6], local / "Microsoft/Edge/Application/msedge.exe");
    EXPECT_EQ(list[17], at_root("/snap/bin/chromium"));
    EXPECT_EQ(chromium_candidates().back(), fs::path("/snap/bin/chromium"));
}

}  // namespace
}  // namespace brind::tools
