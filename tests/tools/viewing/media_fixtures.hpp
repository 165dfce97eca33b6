#pragma once
// Clips and pictures for the viewing tools' tests, made by the real ffmpeg (tests skip when
// it is absent), and a raw frame as ffmpeg itself reads it, to compare tiles with.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/raster.hpp"

namespace brind::testing {

inline bool have_ffmpeg() {
    return files::is_executable_file("/usr/bin/ffmpeg") && files::is_executable_file("/usr/bin/ffprobe");
}

// Runs ffmpeg quietly with `args`; its standard output.
inline std::string ffmpeg(std::vector<std::string> args) {
    process::SpawnOptions o;
    o.argv = {"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-y"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto ran = process::run(o, std::chrono::minutes(3), nullptr);
    if (!ran || !ran->status.success()) return {};
    return ran->out;
}

// A test-pattern clip of `seconds`, 160 × 120 at 10 frames a second, with a sine tone when
// `sound`.
inline void make_clip(const std::filesystem::path& path, int seconds, bool sound) {
    const std::string d = std::to_string(seconds);
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=duration=" + d + ":size=160x120:rate=10"};
    if (sound) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=duration=" + d});
    args.insert(args.end(), {"-c:v", "mpeg4", "-q:v", "3"});
    if (sound) args.insert(args.end(), {"-c:a", "aac"});
    args.push_back(path.string());
    ffmpeg(args);
}

// A picture of one colour in any format ffmpeg writes (by the extension: .webp, .bmp...).
inline void make_picture(const std::filesystem::path& path, int width, int height, const std::string& colour) {
    ffmpeg({"-f", "lavfi", "-i", "color=c=" + colour + ":s=" + std::to_string(width) + "x" + std::to_string(height),
            "-frames:v", "1", path.string()});
}

// The frames at `times` (ms, in order, at least a frame apart) as ffmpeg takes them for a sheet (480 wide, even height), as RGB,
// from one run of ffmpeg: each start of it costs more than the frames.
inline std::vector<raster::Image> ffmpeg_frames(const std::filesystem::path& clip, const std::vector<std::uint64_t>& times,
                                                std::uint32_t width, std::uint32_t height) {
    std::string pick;
    for (std::uint64_t ms : times) {
        char term[64];
        // The first frame at or after the time, as a seek to it gives (the clips run at 10 fps).
        std::snprintf(term, sizeof term, "%sbetween(t,%.4f,%.4f)", pick.empty() ? "" : "+", ms / 1000.0 - 0.0005,
                      ms / 1000.0 + 0.0995);
        pick += term;
    }
    const std::string raw = ffmpeg({"-i", clip.string(), "-vf", "select='" + pick + "',scale=480:-2:flags=lanczos",
                                    "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    const std::size_t size = std::size_t(width) * height * 3;
    std::vector<raster::Image> frames;
    for (std::size_t i = 0; i < times.size(); ++i) {
        raster::Image image{width, height, raster::Layout::rgb, {}};
        if (raw.size() >= (i + 1) * size) image.pixels.assign(raw.begin() + i * size, raw.begin() + (i + 1) * size);
        else image.pixels.resize(size);
        frames.push_back(std::move(image));
    }
    return frames;
}

// The mean difference of two pictures' samples over the same size.
inline double mean_difference(const raster::Image& a, const raster::Image& b) {
    if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 255;
    double total = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) total += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    return total / double(a.pixels.size());
}

}  // namespace brind::testing
