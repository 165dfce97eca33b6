#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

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

std::string outcome(const Result<std::optional<std::uint64_t>>& r) {
    if (!r) return "ERROR: " + r.error().message();
    return *r ? std::to_string(**r) : "none";
}

TEST(ClipTimes, SecondsAndClockReadings) {
    const std::pair<json, std::string> cases[] = {
        {nullptr, "none"},
        {12.5, "12500"},
        {0, "0"},
        {"1:30", "90000"},
        {"1:02:03.5", "3723500"},
        {"75", "75000"},
        {" 0:75 ", "75000"},
        {"0:90", "90000"},
        {"0.0005", "1"},
        {"90:00", "ERROR: times are seconds like 12.5 or a clock reading like 1:30"},
        {"1.5:00", "ERROR: times are seconds like 12.5 or a clock reading like 1:30"},
        {"1:2:3:4", "ERROR: times are seconds like 12.5 or a clock reading like 1:30"},
        {"", "ERROR: times are seconds like 12.5 or a clock reading like 1:30"},
        {"1:", "ERROR: times are seconds like 12.5 or a clock reading like 1:30"},
        {"-5", "ERROR: times are seconds like 12.5 or a clock reading like 1:30"},
        {"ten", "ERROR: times are seconds like 12.5 or a clock reading like 1:30"},
        {true, "ERROR: times are seconds like 12.5 or a clock reading like 1:30"},
        {json::array(), "ERROR: times are seconds like 12.5 or a clock reading like 1:30"},
        {-5, "ERROR: a time cannot be negative"},
        {"inf", "ERROR: a time cannot be negative"},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(outcome(parse_clip_time(&value)), want) << value.dump();
    EXPECT_EQ(outcome(parse_clip_time(nullptr)), "none");
}

std::string plan_text(const Result<FramePlan>& plan) {
    if (!plan) return "ERROR: " + plan.error().message();
    return std::to_string(plan->start_ms) + "-" + std::to_string(plan->end_ms) + " x" + std::to_string(plan->frames) + " " +
           std::to_string(plan->across()) + "x" + std::to_string(plan->rows());
}

TEST(FramePlans, FramesGridAndBounds) {
    using O = std::optional<std::uint64_t>;
    struct Case {
        std::uint64_t duration;
        O start, end, frames;
        std::string want;
    };
    const Case cases[] = {
        {30000, {}, {}, {}, "0-30000 x8 4x2"},
        {60000, {}, {}, {}, "0-60000 x12 4x3"},
        {45000, {}, {}, {}, "0-45000 x8 4x2"},
        {45001, {}, {}, {}, "0-45001 x12 4x3"},
        {60000, {}, {}, 0, "0-60000 x1 1x1"},
        {60000, {}, {}, 50, "0-60000 x12 4x3"},
        {60000, {}, {}, 5, "0-60000 x5 3x2"},
        {60000, 90000, {}, {}, "ERROR: the start is past the end of the clip"},
        {60000, 60000, {}, {}, "ERROR: the start is past the end of the clip"},
        {60000, {}, 999999, {}, "0-60000 x12 4x3"},
        {60000, 10000, 5000, {}, "ERROR: the end must come after the start"},
        {60000, 10000, 20000, {}, "10000-20000 x8 4x2"},
        {0, {}, {}, {}, "0-1 x8 4x2"},
    };
    for (const auto& c : cases) EXPECT_EQ(plan_text(plan_frames(c.duration, c.start, c.end, c.frames)), c.want) << c.want;
    const auto thirty = plan_frames(30000, {}, {}, {});
    EXPECT_EQ(frame_legend(*thirty), "frame 1 = 0.0s, frame 2 = 3.8s, frame 3 = 7.5s, frame 4 = 11.2s, frame 5 = 15.0s, "
                                     "frame 6 = 18.8s, frame 7 = 22.5s, frame 8 = 26.2s");
    EXPECT_EQ(thirty->frame_time(7), 26250u);
}

TEST(FramePlans, ClipTimeTextsAndFrameRates) {
    const std::pair<std::uint64_t, const char*> times[] = {
        {0, "0.0s"}, {12500, "12.5s"}, {59940, "59.9s"}, {60000, "1:00.0s"}, {65000, "1:05.0s"}, {119960, "1:60.0s"}, {3723500, "62:03.5s"}};
    for (const auto& [ms, want] : times) EXPECT_EQ(clip_time_text(ms), want) << ms;
    const std::pair<const char*, std::optional<double>> rates[] = {
        {"25", 25.0}, {" 24 / 1 ", 24.0}, {"30000/1001", 30000.0 / 1001}, {"0/0", std::nullopt},
        {"1/0", std::nullopt}, {"-5", std::nullopt}, {"0", std::nullopt}, {"abc", std::nullopt}};
    for (const auto& [text, want] : rates) EXPECT_EQ(parse_frame_rate(text), want) << text;
}

TEST(FramePlans, SheetNamesKeepSafeLettersAndFollowTheClip) {
    TempDir dir;
    const VideoProbe probe{.duration_ms = 30000, .fps = 10, .width = 160, .height = 120};
    const FramePlan plan = *plan_frames(30000, {}, {}, {});
    const std::pair<const char*, const char*> slugs[] = {
        {"Mi vídeo (1).mp4", "Mivdeo1-"}, {"???.mp4", "clip-"}, {".mp4", "mp4-"},
        {"a-b_c.d.mkv", "a-b_cd-"}, {"0123456789012345678901234567890123456789xyz.mp4", "0123456789012345678901234567890123456789-"}};
    for (const auto& [name, prefix] : slugs) {
        const fs::path sheet = contact_sheet_path(dir.path(), dir.path() / name, probe, plan);
        EXPECT_TRUE(sheet.filename().string().starts_with(prefix)) << sheet;
        EXPECT_EQ(sheet.filename().string().size(), std::string(prefix).size() + 16 + 4) << sheet;
    }
    EXPECT_EQ(contact_sheet_path(dir.path(), dir.path() / "CLIP.MP4", probe, plan).filename().string().substr(5),
              contact_sheet_path(dir.path(), dir.path() / "clip.mp4", probe, plan).filename().string().substr(5))
        << "a missing file and its upper-case name differ only in the slug";
    const fs::path clip = dir.path() / "clip.mp4";
    brind::testing::put_file(clip, "x");
    const fs::path first = contact_sheet_path(dir.path(), clip, probe, plan);
    EXPECT_NE(contact_sheet_path(dir.path(), clip, probe, *plan_frames(30000, {}, {}, 4)), first);
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
    ::utimensat(AT_FDCWD, clip.c_str(), times, 0);
    EXPECT_NE(contact_sheet_path(dir.path(), clip, probe, plan), first);
}

// A workspace with real clips, and the tool run against the real ffmpeg.
class WatchVideo : public ::testing::Test {
protected:
    void SetUp() override {
        if (!brind::testing::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
        setup_.programs = {.path_variable = "/usr/bin", .fallback_folders = {}};
        setup_.temp_root = dir_.path() / "tmp";
        fs::create_directories(setup_.temp_root);
    }
    ToolContext context() const {
        return ToolContext{.workspace_root = dir_.path(), .stop = runtime::make_cancel_token()};
    }
    Result<json> watch(const json& args) const { return tool_watch_video(context(), args, setup_); }
    std::string error_of(const json& args) const {
        const auto r = watch(args);
        return r ? "no error: " + r->dump() : r.error().message();
    }
    fs::path at(const std::string& name) const { return dir_.path() / name; }
    // The names left in the sheets' folder.
    std::vector<std::string> sheets_folder() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_.path() / ".brindlemarsh/videos")) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir_{"brind-video"};
    ViewingSetup setup_;
};

// Thirty seconds without sound and sixty with it, a test each so that they run side by side.
class WatchVideoClips : public WatchVideo, public ::testing::WithParamInterface<int> {};

TEST_P(WatchVideoClips, ThirtySecondsSilentAndSixtyWithSound) {
    struct Case {
        const char* clip;
        std::uint64_t frames, columns, rows;
        bool audio;
    };
    const Case cases[] = {{"thirty.mp4", 8, 4, 2, false}, {"sixty.mp4", 12, 4, 3, true}};
    const Case c = cases[GetParam()];
    brind::testing::make_clip(at(c.clip), c.audio ? 60 : 30, c.audio);
    {
        SCOPED_TRACE(c.clip);
        const auto got = watch({{"path", c.clip}});
        ASSERT_TRUE(got) << got.error().long_form();
        EXPECT_EQ((*got)["frames"], c.frames);
        EXPECT_EQ((*got)["columns"], c.columns);
        EXPECT_EQ((*got)["rows"], c.rows);
        EXPECT_EQ((*got)["audio"], c.audio);
        EXPECT_EQ((*got)["width"], 160);
        EXPECT_EQ((*got)["fps"], 10.0);
        EXPECT_EQ((*got)["captured"], at(c.clip).string());
        const std::string note = (*got)["attachNote"];
        EXPECT_TRUE(note.starts_with("The video is attached as one image: a contact sheet of " + std::to_string(c.frames) +
                                     " frames from \"" + c.clip + "\", 4 across and " + std::to_string(c.rows) + " down"))
            << note;
        EXPECT_NE(note.find(c.audio ? "pixels at 10 fps, with sound." : "pixels at 10 fps, silent."), std::string::npos) << note;
        EXPECT_EQ(note.find("This sheet shows only"), std::string::npos);
        EXPECT_TRUE(note.ends_with(" Look at the image itself to judge what happens in the video."));

        // The sheet: 480 × 360 tiles with 6 pixels around each, on the dark background; each
        // tile close to ffmpeg's own frame at its time.
        const auto sheet = raster::decode(brind::testing::file_text((*got)["path"].get<std::string>()));
        ASSERT_TRUE(sheet);
        EXPECT_EQ(sheet->width, 4 * 486 + 6);
        EXPECT_EQ(sheet->height, c.rows * 366 + 6);
        const std::uint8_t* corner = sheet->at(2, 2);
        EXPECT_NEAR(corner[0], 14, 3);
        EXPECT_NEAR(corner[2], 17, 3);
        const FramePlan plan = *plan_frames(c.audio ? 60000 : 30000, {}, {}, {});
        std::vector<std::uint64_t> times;
        for (std::uint64_t k = 0; k < c.frames; ++k) times.push_back(plan.frame_time(k));
        const auto own = brind::testing::ffmpeg_frames(at(c.clip), times, 480, 360);
        for (std::uint64_t k = 0; k < c.frames; ++k) {
            const raster::Image tile = raster::crop(*sheet, (k % 4) * 486 + 6, (k / 4) * 366 + 6, 480, 360);
            EXPECT_LT(brind::testing::mean_difference(tile, own[k]), 6.0) << "tile " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, WatchVideoClips, ::testing::Values(0, 1));

TEST_F(WatchVideo, ASecondCallFindsTheSheetAndRunsNoFfmpeg) {
    brind::testing::make_clip(at("Mi vídeo (1).mp4"), 30, false);
    // ffmpeg and ffprobe that count their runs before handing over to the real ones.
    const fs::path bin = at("bin"), count = at("runs");
    for (const char* name : {"ffmpeg", "ffprobe"}) {
        brind::testing::put_file(bin / name, std::string("#!/bin/sh\necho ") + name + " >> '" + count.string() + "'\nexec /usr/bin/" +
                                          name + " \"$@\"\n");
        ::chmod((bin / name).c_str(), 0755);
    }
    setup_.programs.path_variable = bin.string();
    const auto first = watch({{"path", "Mi vídeo (1).mp4"}, {"frames", 3}});
    ASSERT_TRUE(first) << first.error().long_form();
    EXPECT_TRUE(fs::path((*first)["path"].get<std::string>()).filename().string().starts_with("Mivdeo1-"));
    EXPECT_EQ(brind::testing::file_text(count), "ffprobe\nffmpeg\nffmpeg\nffmpeg\n");
    const auto second = watch({{"path", "Mi vídeo (1).mp4"}, {"frames", 3}});
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["path"], (*first)["path"]);
    EXPECT_EQ(brind::testing::file_text(count), "ffprobe\nffmpeg\nffmpeg\nffmpeg\nffprobe\n");
    EXPECT_EQ(sheets_folder().size(), 1u);
}

TEST_F(WatchVideo, TwoCallsAtOnceLeaveOneWholeSheetAndNoWorkFolder) {
    // Short: what is tested is two calls at once, not the length of the clip.
    brind::testing::make_clip(at("clip.mp4"), 6, false);
    Result<json> results[2];
    std::thread a([&] { results[0] = watch({{"path", "clip.mp4"}}); });
    std::thread b([&] { results[1] = watch({{"path", "clip.mp4"}}); });
    a.join();
    b.join();
    ASSERT_TRUE(results[0] && results[1]);
    EXPECT_EQ((*results[0])["path"], (*results[1])["path"]);
    const auto names = sheets_folder();
    ASSERT_EQ(names.size(), 1u) << names.size() << " " << names.front();
    EXPECT_TRUE(raster::decode(brind::testing::file_text(at(".brindlemarsh/videos") / names[0])));
}

TEST_F(WatchVideo, PartsAndFailures) {
    brind::testing::make_clip(at("sixty.mp4"), 60, false);
    brind::testing::ffmpeg({"-f", "lavfi", "-i", "sine=duration=3", "-c:a", "aac", at("tone.mp4").string()});
    brind::testing::put_file(at("notes.mp4"), "just some words\n");
    brind::testing::put_file(at("notes.txt"), "just some words\n");
    const std::string whole = brind::testing::file_text(at("sixty.mp4"));
    brind::testing::put_file(at("cut.mp4"), whole.substr(0, whole.size() / 3));
    // A playlist under a video's name, naming a clip outside the project.
    TempDir outside("brind-video-outside");
    brind::testing::make_clip(outside.path() / "clip.mp4", 3, false);
    brind::testing::ffmpeg({"-i", (outside.path() / "clip.mp4").string(), "-c", "copy", (outside.path() / "clip.ts").string()});
    brind::testing::put_file(at("playlist.mp4"), "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXTINF:3.0,\nfile://" +
                                                     (outside.path() / "clip.ts").string() + "\n#EXT-X-ENDLIST\n");
    // Many small frames in a GIF under a video's name; a WebP picture too.
    brind::testing::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=2x2:d=20:r=50", "-f", "gif", at("frames.mp4").string()});
    brind::testing::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=8x8", "-frames:v", "1", "-f", "webp", at("still.mkv").string()});
    const std::pair<json, std::string> cases[] = {
        {{{"path", "frames.mp4"}}, "the file holds gif, not a video this tool reads; point this tool at a video"},
        {{{"path", "still.mkv"}}, "the file holds webp_pipe, not a video this tool reads; point this tool at a video"},
        {{{"path", "tone.mp4"}}, "the file holds no video stream"},
        {{{"path", "notes.mp4"}}, "the file could not be read as a video: "},
        {{{"path", "cut.mp4"}}, "the file could not be read as a video: "},
        {{{"path", "playlist.mp4"}}, "the file is a playlist that names other files, not a video"},
        {{{"path", "notes.txt"}}, at("notes.txt").string() + " is not a video file; point this tool at a video (mp4, webm, mov, mkv, avi)"},
        {{{"path", "gone.mp4"}}, "no video at " + at("gone.mp4").string()},
        {{{"path", "sixty.mp4"}, {"start", "1:30"}}, "the start is past the end of the clip"},
        {{{"path", "sixty.mp4"}, {"start", "90:00"}}, "times are seconds like 12.5 or a clock reading like 1:30"},
        {{{"path", "sixty.mp4"}, {"end", -5}}, "a time cannot be negative"},
        {json::object(), "missing string argument 'path'"},
    };
    for (const auto& [args, want] : cases) EXPECT_TRUE(error_of(args).starts_with(want)) << args.dump() << ": " << error_of(args);

    const auto part = watch({{"path", "sixty.mp4"}, {"start", 10}, {"end", "0:20"}, {"frames", 2}});
    ASSERT_TRUE(part) << part.error().long_form();
    EXPECT_NE((*part)["attachNote"].get<std::string>().find(
                  " This sheet shows only 10.0s to 20.0s; call the tool again with other start and end values to see another "
                  "part of the clip."),
              std::string::npos);
    EXPECT_EQ((*part)["legend"], "frame 1 = 10.0s, frame 2 = 15.0s");
    const auto clamped = watch({{"path", "sixty.mp4"}, {"end", 600}, {"frames", 1}});
    ASSERT_TRUE(clamped);
    EXPECT_EQ((*clamped)["attachNote"].get<std::string>().find("This sheet shows only"), std::string::npos);

    setup_.programs = {.path_variable = "", .fallback_folders = {}};
    EXPECT_EQ(error_of({{"path", "sixty.mp4"}}),
              "watching a video needs the free ffmpeg tool, and this computer does not have it yet. Install it once with your "
              "package manager (on Ubuntu or Mint: `sudo apt install ffmpeg`), then ask again.");
}

TEST_F(WatchVideo, StopsDeadlinesAndThePrivateFallbackFolder) {
    brind::testing::make_clip(at("clip.mp4"), 30, false);
    ToolContext stopped = context();
    stopped.stop->raise();
    const auto cancelled = tool_watch_video(stopped, {{"path", "clip.mp4"}}, setup_);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message(), "cancelled");
    // An ffprobe that never answers meets the shortened deadline under the outer text.
    const fs::path bin = at("bin");
    brind::testing::put_file(bin / "ffmpeg", "#!/bin/sh\nexec /usr/bin/ffmpeg \"$@\"\n");
    brind::testing::put_file(bin / "ffprobe", "#!/bin/sh\nexec sleep 60\n");
    ::chmod((bin / "ffmpeg").c_str(), 0755);
    ::chmod((bin / "ffprobe").c_str(), 0755);
    ViewingSetup slow = setup_;
    slow.programs.path_variable = bin.string();
    slow.probe_deadline = std::chrono::milliseconds(300);
    const auto late = tool_watch_video(context(), {{"path", "clip.mp4"}}, slow);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().long_form(), "ffprobe could not be started: the video tool took too long and was stopped");

    // A workspace whose .brindlemarsh cannot be made writes to our private folder; a folder
    // of that name that is a link is refused.
    brind::testing::put_file(at(".brindlemarsh"), "a file in the way");
    const auto fallback = watch({{"path", "clip.mp4"}, {"frames", 1}});
    ASSERT_TRUE(fallback) << fallback.error().long_form();
    EXPECT_EQ(fs::path((*fallback)["path"].get<std::string>()).parent_path(), setup_.temp_root / "brindlemarsh/videos");
    struct stat st {};
    ASSERT_EQ(::stat((setup_.temp_root / "brindlemarsh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::remove_all(setup_.temp_root / "brindlemarsh");
    fs::create_directory_symlink(dir_.path(), setup_.temp_root / "brindlemarsh");
    EXPECT_TRUE(error_of({{"path", "clip.mp4"}, {"frames", 2}}).ends_with("is not a private folder of this user, so nothing is written there"));
}

}  // namespace
}  // namespace brind::tools
