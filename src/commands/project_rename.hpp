#pragma once
// Giving a project another name, renaming its folder, and following a folder that moved.
// A project is known everywhere by its folder text (recent and pinned lists, last project,
// display names, open-project slot, stored chats), so these keep all of them consistent.

#include "commands/projects.hpp"
#include "platform/result.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brind::state {
class AppState;
}

namespace brind::commands {

// Display names are cut to this many characters.
inline constexpr std::size_t k_display_name_limit = 80;

// Stores (or, when blank or equal to the folder's own name, removes) the display name.
Result<std::vector<ProjectEntry>> rename_project(state::AppState& state, const std::filesystem::path& data_dir,
                                                 std::string_view path, std::string_view name);

// Renames the folder on disk, then carries its chats, settings entries and the open project
// over. Returns the new folder text. A folder named like the target that already exists is
// never replaced; a change of letter case only goes through a temporary name where the file
// system sees both names as one folder.
Result<std::string> rename_project_folder(state::AppState& state, const std::filesystem::path& data_dir,
                                          std::string_view path, std::string_view name);

// Points the project at the folder it was moved to outside the program. Returns the new
// folder's canonical text.
Result<std::string> relocate_project(state::AppState& state, const std::filesystem::path& data_dir,
                                     std::string_view from, std::string_view to);

// Gives the stored chats of the old folder the key of the new one, with their flags.
// A chat whose new file name or flags key is already taken stays where it is with its
// flags: nothing is overwritten. Returns how many chat files moved.
Result<std::size_t> move_project_chats(const std::filesystem::path& data_dir, std::string_view old_folder,
                                       std::string_view new_folder);

// The path resolved by the system, as display text; the system's error text otherwise.
Result<std::string> canonical_path_text(const std::filesystem::path& path);

// The message for a failed folder rename with this error number, in Linux terms; the
// system's text is kept as the cause.
Error folder_rename_error(int errnum, std::string_view new_name);

}  // namespace brind::commands
