#pragma once
// The entry of the agent's actions in the native pane: one named action with its arguments,
// behind the pane's guards (the pane is open, the off-limits rule, the driving gate), and the
// actions it carries out itself: current, read, drag and upload.

#include "pane/view/pane_state.hpp"
#include "platform/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brind::pane {

inline constexpr std::string_view k_no_remote_page_text = "no remote page is open in the browser pane";
inline constexpr std::string_view k_drag_needs_end_text = "browser_drag needs toSelector, or toX and toY";
inline constexpr std::string_view k_upload_needs_path_text = "browser_upload needs at least one file path";
inline constexpr std::string_view k_no_file_prefix = "there is no file at ";
inline constexpr std::string_view k_upload_too_large_text =
    "these files are over 20 MB in all, more than the browser pane can hand a page on this system; attach fewer "
    "or smaller files";
inline constexpr std::string_view k_read_hint =
    "Pass an element's selector to browser_click or browser_type; text and x/y also work for clicking, and x/y "
    "reach canvas content. Files reach a file input through browser_upload, which takes the paths on this PC.";

// What one upload may hand a page, all its files together.
inline constexpr std::uint64_t k_upload_limit_bytes = 20ull * 1024 * 1024;
// The pause after each step of a drag's way.
inline constexpr std::chrono::milliseconds k_drag_step_pause{14};
inline constexpr int k_drag_steps = 6;
// The elements a reading lists: bounds and default.
inline constexpr int k_read_min_elements = 10;
inline constexpr int k_read_max_elements = 400;
inline constexpr int k_read_default_elements = 120;

// The refusal on the off-limits shop's pages.
std::string off_limits_text(std::string_view domain);

// Runs `action` for the agent session `session`; any failure is its error text.
Result<nlohmann::json> pane_browser_action(const PaneEnv& env, std::string_view session, std::string_view action,
                                           const nlohmann::json& args);

// The element limit a reading asks for.
int read_element_limit(const nlohmann::json& args);

struct UploadFile {
    std::string name;  // the file's name, the whole path when it has none
    std::string type;  // by extension
    std::string bytes;
};
// The text paths of args.files. Error: k_upload_needs_path_text.
Result<std::vector<std::filesystem::path>> upload_paths(const nlohmann::json& args);
// Every path is a regular file (links followed) and their sizes stay within `limit` together;
// nothing is read.
Result<void> check_upload_files(const std::vector<std::filesystem::path>& paths,
                                std::uint64_t limit = k_upload_limit_bytes);
// Reads the files, each within what the limit leaves, so a file that grew since the check still
// stops there.
Result<std::vector<UploadFile>> read_upload_files(const std::vector<std::filesystem::path>& paths,
                                                  std::uint64_t limit = k_upload_limit_bytes);

}  // namespace brind::pane
