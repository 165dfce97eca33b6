#pragma once
// The project check: which compilers, type checkers or analysers fit a folder (by its marker
// files), each run as a hidden command with a five-minute limit, the error lines picked out of
// its output by fixed text rules, its warnings counted, and one verdict for the agent.
//
// A check runs the project's own build code (build scripts, macros, Gradle files): whoever
// lets check_project through must treat it as running commands, never as a read-only look.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "platform/runtime.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::tools {

// How long one checker may run.
inline constexpr std::chrono::seconds k_project_check_limit{300};
// At most this many error lines per check, each cut to this many characters.
inline constexpr std::size_t k_max_error_lines = 40;
inline constexpr std::size_t k_max_error_line_chars = 400;
// A failed check without error lines shows this many of its last non-blank lines.
inline constexpr std::size_t k_tail_lines = 15;

inline constexpr std::string_view k_no_checker_note =
    "No compiler or type checker fits this folder (a plain HTML/CSS/JS site, most likely). Open the page with "
    "browser_open and read it with browser_read: the page's console errors are the check here. For a project in "
    "a subfolder, pass path.";
inline constexpr std::string_view k_all_passed_note =
    "Everything compiles. That is not the same as the feature working, but it is enough to finish unless the user "
    "asked for a real test.";
inline constexpr std::string_view k_fix_errors_note =
    "Fix the errors listed, starting with the first one in each file, then run check_project once more.";
inline constexpr std::string_view k_check_timed_out_note =
    "The check ran past five minutes and was stopped. Start the build in the background with run_command "
    "background: true instead.";

// One detected checker: the shell line run in the checked folder and its display name ("Rust",
// "TypeScript", "Lint", "Flutter", "Android", "Go", ".NET", "Python").
struct ProjectCheck {
    std::string command;
    std::string checker;
    bool operator==(const ProjectCheck&) const = default;
};

// True when `name` (relative) exists inside `folder`, file or folder alike.
bool folder_has_file(const std::filesystem::path& folder, std::string_view name);

// The checks that fit `folder`, in run order. Reads only the folder (marker files,
// package.json, the listing), except that a Python project asks the login shell whether
// it has `python` (else the check runs `python3`).
std::vector<ProjectCheck> detect_project_checks(const std::filesystem::path& folder);

// The command lines check_project would run in `folder`, for the approval gate.
std::vector<std::string> project_check_command_lines(const std::filesystem::path& folder);

// Walks one check's output and yields its error lines: trimmed, each distinct text once, in
// output order, at most 40, each cut to 400 characters; summary lines skipped.
class ErrorLineCursor {
public:
    explicit ErrorLineCursor(std::string_view output);
    std::optional<std::string> next_error_line();

private:
    std::vector<std::string_view> lines_;
    std::size_t position_ = 0;
    std::size_t budget_ = k_max_error_lines;
    std::set<std::string> yielded_;
};

// Every line next_error_line yields for `output`.
std::vector<std::string> check_error_lines(std::string_view output);
// Lines that, trimmed and lower-cased, start with "w: " or "warning", or contain ": warning".
std::size_t count_warning_lines(std::string_view output);

// Runs every check of `folder` in order and builds the reply {ok, passed, checked, note}. A stop
// before or during a check fails with "cancelled"; a runner error ends it with that error.
Result<nlohmann::json> check_project_folder(const std::filesystem::path& folder, const runtime::CancelToken& stop,
                                            std::chrono::seconds limit = k_project_check_limit);

// The check_project arm: `path` (when a non-blank string) resolved against the workspace root.
Result<nlohmann::json> tool_check_project(const ToolContext& ctx, const nlohmann::json& args);

}  // namespace brind::tools
