#include "tools/viewing/media_programs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"

namespace brind::tools {
namespace {

namespace fs = std::filesystem;
using brind::testing::TempDir;

fs::path program(const fs::path& path, mode_t mode = 0755) {
    brind::testing::put_file(path, "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), mode);
    return path;
}

TEST(FindOnPath, FfmpegFallsBackToTheFoldersAndFfprobeLooksBesideItFirst) {
    TempDir dir;
    const fs::path d = dir.path();
    const fs::path snap = program(d / "snap/ffmpeg");
    ProgramSearch search{.path_variable = (d / "empty").string(), .fallback_folders = {d / "none", d / "snap"}};
    EXPECT_EQ(find_ffmpeg(search), snap);
    // No ffprobe beside it, one on PATH.
    const fs::path elsewhere = program(d / "tools/ffprobe");
    search.path_variable = (d / "tools").string();
    EXPECT_EQ(find_ffprobe(snap, search), elsewhere);
    // One beside it wins; one beside it that cannot run does not count.
    const fs::path beside = program(d / "snap/ffprobe");
    EXPECT_EQ(find_ffprobe(snap, search), beside);
    ::chmod(beside.c_str(), 0644);
    EXPECT_EQ(find_ffprobe(snap, search), elsewhere);
    search.path_variable = "";
    EXPECT_EQ(find_ffprobe(snap, search), std::nullopt);
    search.fallback_folders = {};
    EXPECT_EQ(find_ffmpeg(search), std::nullopt);
    // On PATH first, before the fallback folders.
    const fs::path on_path = program(d / "bin/ffmpeg");
    search = {.path_variable = (d / "bin").string(), .fallback_folders = {d / "snap"}};
    EXPECT_EQ(find_ffmpeg(search), on_path);
}

process::SpawnOptions shell(const std::string& line) {
    process::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", line};
    return o;
}

TEST(RunWithDeadline, CollectsBothStreamsWholeWhileTheChildRuns) {
    // Each stream is far past what a pipe holds; draining only after exit would hang here.
    auto ran = run_with_deadline(shell("head -c 1048576 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr '\\0' b >&2; exit 3"),
                                 std::chrono::minutes(2), runtime::make_cancel_token());
    ASSERT_TRUE(ran) << ran.error().long_form();
    EXPECT_EQ(ran->out, std::string(1 << 20, 'a'));
    EXPECT_EQ(ran->err, std::string(1 << 20, 'b'));
    EXPECT_EQ(ran->status.code, 3);
}

TEST(RunWithDeadline, DeadlineStopAndStartFailuresHaveTheirTexts) {
    TempDir dir;
    auto late = run_with_deadline(shell("sleep 60 & sleep 60"), std::chrono::milliseconds(300), runtime::make_cancel_token());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "the video tool took too long and was stopped");

    auto stop = runtime::make_cancel_token();
    std::thread raiser([stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop->raise();
    });
    auto stopped = run_with_deadline(shell("sleep 60"), std::chrono::minutes(2), stop);
    raiser.join();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "cancelled");

    process::SpawnOptions missing;
    missing.argv = {(dir.path() / "no-such-program").string()};
    auto absent = run_with_deadline(missing, std::chrono::minutes(1), nullptr);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message(), "could not start the process");
    ASSERT_NE(absent.error().cause(), nullptr);
}

}  // namespace
}  // namespace brind::tools
