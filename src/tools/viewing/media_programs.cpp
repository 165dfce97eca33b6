#include "tools/viewing/media_programs.hpp"

#include <cstdlib>

#include "platform/files.hpp"
#include "platform/process_search.hpp"

namespace brind::tools {

namespace fs = std::filesystem;

const std::string_view k_ffmpeg_missing_text =
    "watching a video needs the free ffmpeg tool, and this computer does not have it yet. Install it once with "
    "your package manager (on Ubuntu or Mint: `sudo apt install ffmpeg`), then ask again.";

std::vector<fs::path> default_ffmpeg_folders() { return {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/snap/bin"}; }

namespace {

std::optional<std::string> path_variable_of(const ProgramSearch& search) {
    if (search.path_variable) return search.path_variable;
    if (const char* value = std::getenv("PATH")) return std::string(value);
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_ffmpeg(const ProgramSearch& search) {
    if (const auto path = path_variable_of(search))
        if (auto found = process::find_on_path("ffmpeg", *path)) return found;
    for (const auto& folder : search.fallback_folders)
        if (files::is_executable_file(folder / "ffmpeg")) return folder / "ffmpeg";
    return std::nullopt;
}

std::optional<fs::path> find_ffprobe(const fs::path& ffmpeg, const ProgramSearch& search) {
    fs::path sibling = ffmpeg.parent_path() / "ffprobe";
    if (files::is_executable_file(sibling)) return sibling;
    if (const auto path = path_variable_of(search)) return process::find_on_path("ffprobe", *path);
    return std::nullopt;
}

Result<process::RunOutput> run_with_deadline(process::SpawnOptions command, std::chrono::milliseconds deadline,
                                             const runtime::CancelToken& stop) {
    command.out = process::SpawnOptions::Stdio::pipe;
    command.err = process::SpawnOptions::Stdio::pipe;
    command.new_process_group = true;
    auto ran = process::run(std::move(command), deadline, stop.get());
    if (!ran) return fail(Error("could not start the process", std::move(ran).error()));
    if (ran->cancelled) return fail("cancelled");
    if (ran->timed_out) return fail(std::string(k_took_too_long_text));
    return std::move(*ran);
}

}  // namespace brind::tools
