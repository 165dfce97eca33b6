#pragma once
// Looking at folders on disk and making new ones: the folder browser's listing, the bounded
// file tree of a project, new folders and the "is this text a folder" check. Plain blocking
// file-system work; nothing is kept between calls.

#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brind::commands {

class Dispatcher;

// Bounds of workspace_tree, so a huge project can neither flood the page nor stall the command.
inline constexpr std::size_t k_tree_node_budget = 5000;      // nodes per tree, the root included
inline constexpr int k_tree_max_depth = 8;                   // the root is depth 0
inline constexpr std::size_t k_tree_entries_per_folder = 400;  // entries looked at per folder

// Lists the sub-folders of `path` (trimmed; the workspace folder when absent or blank):
// {path, parent, entries: [{name, path}], drives}. Only a missing workspace folder is
// created; any other missing folder is an error with the operating system's text. A folder
// that cannot be listed gives "cannot read {path}: {e}".
Result<nlohmann::ordered_json> browse_dirs(const std::optional<std::string>& path,
                                           const std::filesystem::path& workspace);

// The bounded tree {name, path, kind, children} of `folder` (trimmed) when given, else of
// the open project. Errors: "folder does not exist", "no project open",
// "project folder does not exist".
Result<nlohmann::ordered_json> workspace_tree(const std::optional<std::string>& folder,
                                              const std::optional<std::filesystem::path>& open_project);

// Creates parent/name (with missing folders on the way; an existing folder is fine) and
// returns its path text. Errors: the folder-name rule's message, "folder does not exist"
// for an unreadable parent, the operating system's text.
Result<std::string> create_folder(std::string_view parent, std::string_view name);

// The canonical path of the folder `text` names (trimmed, surrounding quotation marks
// removed), or nothing when it names no folder.
std::optional<std::string> folder_path(std::string_view text);

// Creates `folder` and its missing ancestors (0777 before the umask); an existing folder is
// fine. The error is the operating system's text.
Result<void> make_folders(const std::filesystem::path& folder);

// Whether two paths name the same place written the same way, compared component by
// component (repeated and trailing separators do not matter; nothing is resolved).
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

// Attaches create_project, create_project_from_template, template_list, browse_dirs,
// workspace_tree, create_folder and folder_path.
void register_folder_handlers(Dispatcher& dispatcher);

}  // namespace brind::commands
