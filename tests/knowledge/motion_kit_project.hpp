#pragma once
// A scratch project with the built-in motion kit in its video/ folder, as a run finds it, and
// the kit's node tools run in it. The real Debian Chromium renders, as the unprivileged test
// user (see tests/pane/headless_fixture.hpp).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/as_test_user.hpp"
#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"
#include "knowledge/builtin_catalogue.hpp"
#include "pane/headless_fixture.hpp"
#include "platform/process.hpp"

namespace brind::testing {

struct KitRun {
    int code = -1;
    std::string out;
};

class MotionKitProject {
public:
    MotionKitProject() {
        std::filesystem::create_directories(video_);
        for (const auto& file : knowledge::builtin_catalogue().files)
            if (file.skill == "motion-video" && file.path.starts_with("assets/")) {
                names_.emplace_back(file.path.substr(7));
                put_file(video_ / names_.back(), std::string(file.content));
            }
        // The browser runs as the test user: it reads the project and writes its profile.
        ::chmod(scratch_.path().c_str(), 0755);
        give_all(scratch_.path());
    }

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& video() const { return video_; }
    // The kit's asset names, as they are in video/.
    const std::vector<std::string>& names() const { return names_; }

    // `node video/<tool> args...` in the project, with the test user's Chromium.
    KitRun node(const std::string& tool, std::vector<std::string> args, bool with_browser = true,
                std::chrono::seconds limit = std::chrono::seconds(120)) {
        process::SpawnOptions options;
        options.argv = {"node", "video/" + tool};
        for (auto& a : args) options.argv.push_back(std::move(a));
        if (with_browser) {
            options.argv.push_back("--browser");
            options.argv.push_back(browser().string());
        }
        options.cwd = root_.string();
        options.env_set = {{"TMPDIR", tmp_.string()}};
        give_all(root_);
        auto ran = process::run(options, limit, nullptr);
        if (!ran) return {-1, ran.error().message()};
        return {ran->status.code.value_or(-1), ran->out + ran->err};
    }

    // Writes a file of the project (relative path) that the browser can read.
    void write(const std::string& relative, const std::string& text) {
        put_file(root_ / relative, text);
        give_all(root_);
    }

private:
    std::filesystem::path browser() {
        if (browser_.empty()) browser_ = test_user_chromium(scratch_.path() / "bin", scratch_.path() / "home");
        return browser_;
    }
    static void give_all(const std::filesystem::path& top) {
        give_to_test_user(top);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) give_to_test_user(entry.path());
    }

    TempDir scratch_;
    std::filesystem::path root_ = scratch_.path() / "project";
    std::filesystem::path video_ = root_ / "video";
    std::filesystem::path tmp_ = [this] {
        auto p = scratch_.path() / "tmp";
        std::filesystem::create_directories(p);
        return p;
    }();
    std::filesystem::path browser_;
    std::vector<std::string> names_;
};

}  // namespace brind::testing
