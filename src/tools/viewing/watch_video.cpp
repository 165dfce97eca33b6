// watch_video: a clip probed with ffprobe, up to twelve frames taken with ffmpeg, laid out
// as one contact sheet that is kept and found again for the same clip and plan.

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "docs/attachments.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"
#include "tools/files/file_access.hpp"
#include "tools/viewing/viewing_detail.hpp"
#include "tools/viewing/viewing_tools.hpp"

namespace brind::tools {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The sheet's tiles are this wide; ffmpeg keeps the aspect with an even height.
constexpr std::uint32_t k_tile_width = 480;
constexpr std::uint32_t k_sheet_gap = 6;
constexpr std::uint8_t k_sheet_background[] = {14, 15, 17};
constexpr int k_sheet_quality = 75;
constexpr std::uint64_t k_max_frames = 12;
// Clips up to this long get 8 frames unless the call says otherwise, longer ones 12.
constexpr std::uint64_t k_short_clip_ms = 45000;

constexpr std::string_view k_clock_text = "times are seconds like 12.5 or a clock reading like 1:30";
constexpr std::string_view k_negative_text = "a time cannot be negative";
constexpr std::string_view k_playlist_text =
    "the file is a playlist that names other files, not a video; point this tool at the video itself";

// A decimal float as a text of its own (an optional "+", "inf" and "nan" included).
std::optional<double> parse_float(std::string_view text) {
    if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::uint64_t saturating_ms(double seconds) {
    const double ms = std::round(seconds * 1000.0);
    if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

Result<double> clock_seconds(std::string_view text) {
    text = text::trim(text);
    if (text.empty()) return fail(std::string(k_clock_text));
    std::vector<std::string_view> pieces;
    for (std::size_t from = 0;;) {
        const std::size_t colon = text.find(':', from);
        pieces.push_back(text.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
        if (colon == std::string_view::npos) break;
        from = colon + 1;
    }
    if (pieces.size() > 3) return fail(std::string(k_clock_text));
    double seconds = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto value = parse_float(text::trim(pieces[i]));
        if (!value || *value < 0) return fail(std::string(k_clock_text));
        const bool last = i + 1 == pieces.size();
        if (!last && !(*value < 60 && std::floor(*value) == *value)) return fail(std::string(k_clock_text));
        seconds = seconds * 60 + *value;
    }
    return seconds;
}

const json* member(const json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    const auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

std::string fps_text(double fps) {
    if (!std::isfinite(fps)) return fps > 0 ? "inf" : "NaN";
    const std::string written = json(fps).dump();
    return written.ends_with(".0") ? written.substr(0, written.size() - 2) : written;
}

// The frames' work folder beside the sheet, of a name no other call gets.
Result<fs::path> make_work_folder(const fs::path& sheet) {
    std::string pattern = (sheet.parent_path() / (sheet.stem().string() + ".frames-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return fail(os_error("could not make room for the frames", errno));
    return fs::path(pattern);
}

struct RemoveOnExit {
    fs::path folder;
    ~RemoveOnExit() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

// Demuxers that read other files or addresses named inside the one given: through them a file
// in the project could show a video from anywhere.
bool reads_other_files(std::string_view format) {
    for (const auto& name : text::split(format, ","))
        if (name == "hls" || name == "applehttp" || name == "concat" || name == "dash" || name == "imf") return true;
    return false;
}

// The containers this tool reads, by the demuxer ffprobe chose (the first name of its
// format_name). Anything else under a video's name, a GIF of 65,535 tiny frames for one, could
// cost each of the frame runs a decode from the start.
bool is_video_container(std::string_view format) {
    static constexpr std::string_view k_containers[] = {"mov", "matroska", "avi", "asf", "mpeg", "mpegts", "mpegvideo"};
    const std::string_view first = format.substr(0, format.find(','));
    return std::ranges::find(k_containers, first) != std::end(k_containers);
}

Result<void> take_frame(const fs::path& ffmpeg, const fs::path& video, const std::string& format, std::uint64_t at_ms,
                        const fs::path& out, const runtime::CancelToken& stop, std::chrono::milliseconds deadline) {
    process::SpawnOptions command;
    command.argv = {ffmpeg.string(), "-y", "-nostdin", "-v", "error", "-ss", detail::printed("%.3f", at_ms / 1000.0),
                    "-format_whitelist", format, "-i", video.string(), "-frames:v", "1", "-vf", detail::printed("scale=%u:-2:flags=lanczos", k_tile_width),
                    "-q:v", "4", "-an", "-sn", out.string()};
    auto ran = run_with_deadline(std::move(command), deadline, stop);
    if (!ran) return fail(Error("ffmpeg could not be started", std::move(ran).error()));
    std::error_code ec;
    if (!ran->status.success() || !fs::is_regular_file(out, ec))
        return fail("no frame could be read at " + clip_time_text(at_ms) + ": " +
                    std::string(text::trim(text::lossy_utf8(ran->err))));
    return {};
}

}  // namespace

std::uint64_t FramePlan::rows() const { return std::clamp<std::uint64_t>((frames + 3) / 4, 1, 3); }
std::uint64_t FramePlan::across() const { return (frames + rows() - 1) / rows(); }
std::uint64_t FramePlan::frame_time(std::uint64_t i) const {
    return start_ms + static_cast<std::uint64_t>((unsigned __int128)i * (end_ms - start_ms) / frames);
}

std::optional<double> parse_frame_rate(std::string_view text) {
    if (const auto slash = text.find('/'); slash != std::string_view::npos) {
        const auto num = parse_float(text::trim(text.substr(0, slash)));
        const auto den = parse_float(text::trim(text.substr(slash + 1)));
        if (!num || !den || *den == 0) return std::nullopt;
        const double rate = *num / *den;
        return rate > 0 ? std::optional(rate) : std::nullopt;
    }
    const auto rate = parse_float(text::trim(text));
    return rate && *rate > 0 ? rate : std::nullopt;
}

Result<std::optional<std::uint64_t>> parse_clip_time(const json* value) {
    if (!value || value->is_null()) return std::nullopt;
    double seconds = 0;
    if (value->is_number()) seconds = value->get<double>();
    else if (value->is_string()) seconds = TRY(clock_seconds(value->get_ref<const std::string&>()));
    else return fail(std::string(k_clock_text));
    if (!(seconds >= 0) || !std::isfinite(seconds)) return fail(std::string(k_negative_text));
    return saturating_ms(seconds);
}

Result<FramePlan> plan_frames(std::uint64_t duration_ms, std::optional<std::uint64_t> start,
                              std::optional<std::uint64_t> end, std::optional<std::uint64_t> frames) {
    const std::uint64_t duration = std::max<std::uint64_t>(duration_ms, 1);
    FramePlan plan;
    plan.start_ms = start.value_or(0);
    if (plan.start_ms >= duration) return fail("the start is past the end of the clip");
    plan.end_ms = end && *end < duration ? *end : duration;
    if (plan.end_ms <= plan.start_ms) return fail("the end must come after the start");
    if (frames) plan.frames = std::clamp<std::uint64_t>(*frames, 1, k_max_frames);
    else plan.frames = plan.end_ms - plan.start_ms <= k_short_clip_ms ? 8 : 12;
    return plan;
}

std::string clip_time_text(std::uint64_t ms) {
    const double s = double(ms) / 1000.0;
    if (s < 60) return detail::printed("%.1fs", s);
    const double minutes = std::floor(s / 60);
    return detail::printed("%.0f:%04.1fs", minutes, s - 60 * minutes);
}

std::string frame_legend(const FramePlan& plan) {
    std::string out;
    for (std::uint64_t i = 0; i < plan.frames; ++i) {
        if (i) out += ", ";
        out += "frame " + std::to_string(i + 1) + " = " + clip_time_text(plan.frame_time(i));
    }
    return out;
}

Result<VideoProbe> probe_video(const fs::path& ffprobe, const fs::path& video, const runtime::CancelToken& stop,
                               std::chrono::milliseconds deadline) {
    process::SpawnOptions command;
    command.argv = {ffprobe.string(), "-v", "error", "-print_format", "json", "-show_streams", "-show_format", video.string()};
    auto ran = run_with_deadline(std::move(command), deadline, stop);
    if (!ran) return fail(Error("ffprobe could not be started", std::move(ran).error()));
    if (!ran->status.success())
        return fail("the file could not be read as a video: " + std::string(text::trim(text::lossy_utf8(ran->err))));
    auto parsed = brind::json::parse_strict(ran->out);
    if (!parsed) return fail(Error("ffprobe returned no readable report", std::move(parsed).error()));
    const json& report = *parsed;
    const json* streams = member(report, "streams");
    const json* stream = nullptr;
    bool audio = false;
    if (streams && streams->is_array())
        for (const auto& s : *streams) {
            const json* type = member(s, "codec_type");
            if (!type || !type->is_string()) continue;
            if (*type == "video" && !stream) stream = &s;
            if (*type == "audio") audio = true;
        }
    if (!stream) return fail("the file holds no video stream");
    VideoProbe probe;
    probe.has_audio = audio;
    const auto side = [&](const char* key) -> std::uint32_t {
        const json* v = member(*stream, key);
        if (!v || !v->is_number_integer() || v->get<std::int64_t>() < 0) return 0;
        return static_cast<std::uint32_t>(v->get<std::uint64_t>());
    };
    probe.width = side("width");
    probe.height = side("height");
    const auto rate_of = [&](const char* key) -> std::optional<double> {
        const json* v = member(*stream, key);
        return v && v->is_string() ? parse_frame_rate(v->get_ref<const std::string&>()) : std::nullopt;
    };
    probe.fps = rate_of("avg_frame_rate").or_else([&] { return rate_of("r_frame_rate"); }).value_or(0);
    const auto seconds_of = [&](const json* owner) -> std::optional<double> {
        const json* v = owner ? member(*owner, "duration") : nullptr;
        return v && v->is_string() ? parse_float(v->get_ref<const std::string&>()) : std::nullopt;
    };
    const json* format = member(report, "format");
    const json* format_name = format ? member(*format, "format_name") : nullptr;
    if (!format_name || !format_name->is_string() || format_name->get_ref<const std::string&>().empty())
        return fail("the file could not be read as a video: ffprobe named no format");
    probe.format = format_name->get<std::string>();
    if (reads_other_files(probe.format)) return fail(std::string(k_playlist_text));
    if (!is_video_container(probe.format))
        return fail("the file holds " + text::lossy_utf8(probe.format) +
                    ", not a video this tool reads; point this tool at a video (mp4, webm, mov, mkv, avi)");
    const auto seconds = seconds_of(format).or_else([&] { return seconds_of(stream); });
    if (!seconds) return fail("the clip's length could not be read");
    probe.duration_ms = saturating_ms(std::max(*seconds, 0.0));
    if (probe.duration_ms == 0) return fail("the clip's length could not be read");
    return probe;
}

fs::path contact_sheet_path(const fs::path& folder, const fs::path& video, const VideoProbe& probe, const FramePlan& plan) {
    std::string slug;
    for (const char c : text::lossy_utf8(video.stem().string())) {
        if (slug.size() == 40) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') slug += c;
    }
    if (slug.empty()) slug = "clip";
    detail::StableKey key;
    std::string lowered = path_text(video);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    key.add_text(lowered);
    key.add_text("\xff");
    key.add_modified_time(video);
    key.add_u64(probe.duration_ms);
    key.add_u32(probe.width);
    key.add_u32(probe.height);
    key.add_u64(plan.start_ms);
    key.add_u64(plan.end_ms);
    key.add_u64(plan.frames);
    key.add_u64(plan.across());
    key.add_u64(plan.rows());
    key.add_u32(k_tile_width);
    return folder / (slug + "-" + key.hex() + ".jpg");
}

Result<void> build_contact_sheet(const fs::path& ffmpeg, const fs::path& video, const std::string& format,
                                 const FramePlan& plan, const fs::path& sheet,
                                 const runtime::CancelToken& stop, std::chrono::milliseconds frame_deadline) {
    // A folder of this call's own: a second call on the same clip makes its frames beside.
    const RemoveOnExit work{TRY(make_work_folder(sheet))};
    std::vector<fs::path> files;
    for (std::uint64_t i = 0; i < plan.frames; ++i) {
        if (stop && stop->raised()) return fail("cancelled");
        files.push_back(work.folder / detail::printed("frame-%02llu.jpg", static_cast<unsigned long long>(i + 1)));
        TRY(take_frame(ffmpeg, video, format, plan.frame_time(i), files.back(), stop, frame_deadline));
    }
    std::vector<raster::Image> frames;
    std::uint32_t cell_w = 0, cell_h = 0;
    for (const auto& file : files) {
        auto frame = detail::read_picture_file(file);
        if (!frame) return fail(Error("read " + path_text(file), std::move(frame).error()));
        frames.push_back(raster::convert(*frame, raster::Layout::rgb));
        cell_w = std::max(cell_w, frames.back().width);
        cell_h = std::max(cell_h, frames.back().height);
    }
    const auto n = static_cast<std::uint32_t>(frames.size());
    const auto columns = static_cast<std::uint32_t>(std::min<std::uint64_t>(plan.across(), n));
    const auto rows = static_cast<std::uint32_t>(std::max<std::uint64_t>((n + columns - 1) / columns, plan.rows()));
    raster::Image canvas = raster::filled(columns * (cell_w + k_sheet_gap) + k_sheet_gap, rows * (cell_h + k_sheet_gap) + k_sheet_gap,
                                          raster::Layout::rgb, {std::begin(k_sheet_background), std::end(k_sheet_background)});
    for (std::uint32_t k = 0; k < n; ++k)
        raster::paste(canvas, frames[k], (k % columns) * (cell_w + k_sheet_gap) + k_sheet_gap,
                      (k / columns) * (cell_h + k_sheet_gap) + k_sheet_gap);
    auto jpeg = raster::encode_jpeg(canvas, k_sheet_quality);
    if (!jpeg) return fail(Error("write " + path_text(sheet), std::move(jpeg).error()));
    if (auto written = detail::write_whole(sheet, *jpeg); !written)
        return fail(Error("write " + path_text(sheet), std::move(written).error()));
    return {};
}

Result<json> tool_watch_video(const ToolContext& ctx, const json& args, const ViewingSetup& setup) {
    if (ctx.stopped()) return fail("cancelled");
    const std::string text = TRY(json_arg_str(args, "path"));
    const fs::path video = TRY(state::resolve_in_workspace(ctx.workspace_root, text, true));
    std::error_code ec;
    if (!fs::is_regular_file(video, ec)) return fail("no video at " + path_text(video));
    if (docs::attachment_kind_for_extension(video) != "video")
        return fail(path_text(video) + " is not a video file; point this tool at a video (mp4, webm, mov, mkv, avi)");
    const auto ffmpeg = find_ffmpeg(setup.programs);
    const auto ffprobe = ffmpeg ? find_ffprobe(*ffmpeg, setup.programs) : std::nullopt;
    if (!ffmpeg || !ffprobe) return fail(std::string(k_ffmpeg_missing_text));
    const VideoProbe probe = TRY(probe_video(*ffprobe, video, ctx.stop, setup.probe_deadline));
    const auto start = TRY(parse_clip_time(member(args, "start")));
    const auto end = TRY(parse_clip_time(member(args, "end")));
    const FramePlan plan = TRY(plan_frames(probe.duration_ms, start, end, json_arg_u64(args, "frames")));
    const fs::path folder = TRY(tool_output_folder(ctx.workspace_root, "videos", setup.temp_root));
    const fs::path sheet = contact_sheet_path(folder, video, probe, plan);
    if (!fs::is_regular_file(sheet, ec)) TRY(build_contact_sheet(*ffmpeg, video, probe.format, plan, sheet, ctx.stop, setup.frame_deadline));

    const std::string legend = frame_legend(plan);
    const std::string name = video.has_filename() ? text::lossy_utf8(video.filename().string()) : path_text(video);
    const double fps = std::round(probe.fps);
    std::string note = "The video is attached as one image: a contact sheet of " + std::to_string(plan.frames) +
                       " frames from \"" + name + "\", " + std::to_string(plan.across()) + " across and " +
                       std::to_string(plan.rows()) + " down, read left to right and top to bottom. " + legend +
                       ". The clip is " + clip_time_text(probe.duration_ms) + " long, " + std::to_string(probe.width) +
                       "x" + std::to_string(probe.height) + " pixels at " + fps_text(fps) + " fps" +
                       (probe.has_audio ? ", with sound" : ", silent") + ".";
    if (plan.start_ms > 0 || plan.end_ms < probe.duration_ms)
        note += " This sheet shows only " + clip_time_text(plan.start_ms) + " to " + clip_time_text(plan.end_ms) +
                "; call the tool again with other start and end values to see another part of the clip.";
    note += " Look at the image itself to judge what happens in the video.";
    return json{{"ok", true},
                {"path", path_text(sheet)},
                {"captured", path_text(video)},
                {"width", probe.width},
                {"height", probe.height},
                {"durationSeconds", std::round(double(probe.duration_ms) / 100.0) / 10.0},
                {"fps", std::isfinite(fps) ? json(fps) : json(nullptr)},
                {"audio", probe.has_audio},
                {"frames", plan.frames},
                {"columns", plan.across()},
                {"rows", plan.rows()},
                {"legend", legend},
                {"attachNote", note}};
}

}  // namespace brind::tools
