#pragma once
// The tools that let a model that sees only still pictures look at videos and picture files:
// `watch_video` lays frames of a clip out as one contact sheet, `view_image` shows one picture
// or tiles up to twelve into one. Both write a JPEG and name it in the result's `path`, with
// `attachNote` as the words that go with it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "platform/runtime.hpp"
#include "tools/viewing/media_programs.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::tools {

inline constexpr std::chrono::milliseconds k_probe_deadline = std::chrono::seconds(20);
inline constexpr std::chrono::milliseconds k_frame_deadline = std::chrono::seconds(45);
inline constexpr std::chrono::milliseconds k_picture_conversion_deadline = std::chrono::seconds(45);

// What the tools take besides the call: where the programs are, the temporary folder the
// fallback folders go under, and the deadlines (tests shorten them).
struct ViewingSetup {
    ProgramSearch programs;
    std::filesystem::path temp_root = std::filesystem::temp_directory_path();
    std::chrono::milliseconds probe_deadline = k_probe_deadline;
    std::chrono::milliseconds frame_deadline = k_frame_deadline;
    std::chrono::milliseconds conversion_deadline = k_picture_conversion_deadline;
    // Where view_image writes its pictures, outside every project; empty: "views" in the
    // program's data folder.
    std::filesystem::path views_folder;
};

// The handler of both tools for the dispatcher's viewing arm.
std::function<Result<nlohmann::json>(const ToolContext&, std::string_view name, const nlohmann::json& args)>
viewing_tool(ViewingSetup setup = {});

Result<nlohmann::json> tool_watch_video(const ToolContext& ctx, const nlohmann::json& args, const ViewingSetup& setup);
Result<nlohmann::json> tool_view_image(const ToolContext& ctx, const nlohmann::json& args, const ViewingSetup& setup);

// `folder_name` inside the root's .brindlemarsh folder, made with its parents; when that
// cannot be made, the same name inside our private temporary folder (below).
Result<std::filesystem::path> tool_output_folder(const std::filesystem::path& root, std::string_view folder_name,
                                                 const std::filesystem::path& temp_root);
// `folder`, made with its parents; when that cannot be made, `folder_name` inside our private
// temporary folder.
Result<std::filesystem::path> output_folder_or_private(const std::filesystem::path& folder, std::string_view folder_name,
                                                       const std::filesystem::path& temp_root);
// temp_root/brindlemarsh, made 0700 when missing; refused when it is a link, not a folder, or
// not this user's (a folder of that name in a shared temporary folder may be anyone's).
Result<std::filesystem::path> private_temp_folder(const std::filesystem::path& temp_root);

// ---- the clip's plan ----

struct VideoProbe {
    std::uint64_t duration_ms = 1;
    double fps = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool has_audio = false;
    // The demuxer ffprobe read the file with, as it names it ("mov,mp4,m4a,3gp,3g2,mj2").
    std::string format;
};

struct FramePlan {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 1;
    std::uint64_t frames = 1;
    // The sheet's grid: at most 3 rows, as many across as the frames need.
    std::uint64_t rows() const;
    std::uint64_t across() const;
    // The time of frame i (from 0): the start, then even steps short of the end.
    std::uint64_t frame_time(std::uint64_t i) const;
};

// ffprobe's report on the clip (20 s deadline).
Result<VideoProbe> probe_video(const std::filesystem::path& ffprobe, const std::filesystem::path& video,
                               const runtime::CancelToken& stop, std::chrono::milliseconds deadline = k_probe_deadline);
// A time argument in milliseconds: seconds as a number, or a text of seconds or a clock
// reading (1:30, 1:02:03.5); nothing when absent or null.
Result<std::optional<std::uint64_t>> parse_clip_time(const nlohmann::json* value);
Result<FramePlan> plan_frames(std::uint64_t duration_ms, std::optional<std::uint64_t> start,
                              std::optional<std::uint64_t> end, std::optional<std::uint64_t> frames);
// "12.5s", "1:05.0s".
std::string clip_time_text(std::uint64_t ms);
// "frame 1 = 0.0s, frame 2 = 3.8s, ..."
std::string frame_legend(const FramePlan& plan);
// "30000/1001", "25", "0/0" (nothing).
std::optional<double> parse_frame_rate(std::string_view text);
// The sheet's name in `folder`: the clip's name as a slug and a key of the clip's path,
// modification time, probe and plan, so an unchanged clip and plan find their sheet again.
std::filesystem::path contact_sheet_path(const std::filesystem::path& folder, const std::filesystem::path& video,
                                         const VideoProbe& probe, const FramePlan& plan);
// The frames taken one by one with ffmpeg and laid out as a JPEG at `sheet`, which appears
// whole or not at all. ffmpeg may read the clip only with `format`, the demuxer the probe found.
Result<void> build_contact_sheet(const std::filesystem::path& ffmpeg, const std::filesystem::path& video,
                                 const std::string& format, const FramePlan& plan, const std::filesystem::path& sheet,
                                 const runtime::CancelToken& stop, std::chrono::milliseconds frame_deadline = k_frame_deadline);

// ---- the pictures' layout ----

// The most pictures one view_image call shows, and the longest side of what it writes.
inline constexpr std::size_t k_max_view_pictures = 12;
inline constexpr std::uint32_t k_view_side = 1600;

struct ViewLayout {
    std::uint32_t columns = 1, rows = 1;
    std::uint32_t cell_width = 0, cell_height = 0;
    std::uint32_t canvas_width = 0, canvas_height = 0;
};
struct PictureSize {
    std::uint32_t width = 0, height = 0;
    bool operator==(const PictureSize&) const = default;
};
// The grid for two to twelve pictures of these sizes.
ViewLayout view_layout(const std::vector<PictureSize>& sizes);
// A size scaled by s (each side rounded, at least 1).
PictureSize scaled_size(PictureSize size, double s);
// "1 = a.png", "2 = b.png", ...
std::vector<std::string> numbered_path_list(const std::vector<std::string>& paths);

}  // namespace brind::tools
