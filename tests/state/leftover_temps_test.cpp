// Sweeping killed writers' temporary files, against real files in a scratch folder.
#include "state/leftover_temps.hpp"

#include "platform/files.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace brind;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t k_own_pid = 4711;

// A file last changed `age` before now.
void file_of_age(const fs::path& p, std::chrono::seconds age) {
    ASSERT_TRUE(files::write_file_plain(p, "partial"));
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(LeftoverTemps, OnlyOtherWritersOlderTemporaryFilesInTheGivenFoldersGo) {
    brind::testing::TempDir tmp;
    const fs::path data = tmp.path() / "data", threads = data / "threads", deeper = threads / "deeper";
    fs::create_directories(deeper);
    const auto started = std::chrono::system_clock::now() - 10min;

    const std::vector<std::string> removed = {"settings.json.99.0.tmp", "project_prefs.json.1.18446744073709551615.tmp",
                                              "a.b.c.12.3.tmp", "file.7.7.tmp"};
    const std::vector<std::string> kept = {
        "settings.json.4711.0.tmp",  // this process
        "settings.json.tmp",         "settings.json.12.tmp",      "settings.json.x.0.tmp",
        "settings.json.12.0.TMP",    "settings.json.12.0.tmp.bak", ".12.0.tmp",
        "settings.json.+12.0.tmp",   "settings.json.12..tmp",      "settings.json.12.0x.tmp",
        "settings.json.12.99999999999999999999.tmp", "settings.json",
    };
    for (const auto& name : removed) file_of_age(data / name, 1h);
    for (const auto& name : kept) file_of_age(data / name, 1h);
    // Written after this process started: perhaps another copy still at work.
    file_of_age(data / "settings.json.99.1.tmp", 1min);
    // Not regular files, and a folder that was not named.
    fs::create_directory(data / "folder.99.0.tmp");
    fs::create_symlink(data / "settings.json", data / "link.99.0.tmp");
    file_of_age(threads / "flags.json.99.0.tmp", 1h);
    file_of_age(deeper / "x.json.99.0.tmp", 1h);

    const fs::path folders[] = {data, threads, tmp.path() / "missing"};
    auto gone = state::remove_leftover_temp_files(folders, k_own_pid, started);

    std::vector<fs::path> expected_gone;
    for (const auto& name : removed) expected_gone.push_back(data / name);
    expected_gone.push_back(threads / "flags.json.99.0.tmp");
    std::sort(gone.begin(), gone.end());
    std::sort(expected_gone.begin(), expected_gone.end());
    EXPECT_EQ(gone, expected_gone);

    std::vector<std::string> left = kept;
    left.insert(left.end(), {"settings.json.99.1.tmp", "folder.99.0.tmp", "link.99.0.tmp", "threads"});
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(data), left);
    EXPECT_EQ(names_in(threads), (std::vector<std::string>{"deeper"}));
    EXPECT_EQ(names_in(deeper), (std::vector<std::string>{"x.json.99.0.tmp"}));
}
