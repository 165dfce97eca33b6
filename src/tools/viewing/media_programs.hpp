#pragma once
// The outside programs the video and picture tools drive (ffmpeg and ffprobe): finding them,
// looked up again on every call, and running one with a deadline and the run's stop flag.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace brind::tools {

// Where ffmpeg is looked for when it is not on PATH, in this order.
std::vector<std::filesystem::path> default_ffmpeg_folders();

// How the programs are found. Tests give their own PATH value and folders.
struct ProgramSearch {
    // The value of PATH; nothing: the process's own PATH, read at each lookup.
    std::optional<std::string> path_variable;
    std::vector<std::filesystem::path> fallback_folders = default_ffmpeg_folders();
};

// ffmpeg on PATH, else in the fallback folders.
std::optional<std::filesystem::path> find_ffmpeg(const ProgramSearch& search);
// ffprobe beside `ffmpeg`, else on PATH.
std::optional<std::filesystem::path> find_ffprobe(const std::filesystem::path& ffmpeg, const ProgramSearch& search);

// "watching a video needs the free ffmpeg tool, ..." (the installation hint).
extern const std::string_view k_ffmpeg_missing_text;
// The runner's error when the deadline passed.
inline constexpr std::string_view k_took_too_long_text = "the video tool took too long and was stopped";

// Runs a prepared command (standard input as the caller chose) with both output streams
// collected whole while it runs. Past `deadline`, or when `stop` is raised, the child's whole
// group is killed and the error is "the video tool took too long and was stopped" or
// "cancelled"; a child that cannot be started fails with "could not start the process" over
// the system's reason.
Result<process::RunOutput> run_with_deadline(process::SpawnOptions command, std::chrono::milliseconds deadline,
                                             const runtime::CancelToken& stop);

}  // namespace brind::tools
