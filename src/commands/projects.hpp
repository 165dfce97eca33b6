#pragma once
// Projects and the recent list: the folders the user works in, the one open now, and the
// rows the page shows for them. Everything remembered lives in the settings record
// (recentProjects, pinnedProjects, lastProject, projectsDir, projectNames); the open folder
// lives in the application state's open-project slot.
//
// The operations take the state and the data folder so they can be run against a state of
// their own; the command handlers pass the state and the data folder of their services.

#include "platform/result.hpp"
#include "state/project_display_name.hpp"
#include "state/project_prefs.hpp"
#include "state/settings.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::state {
class AppState;
}

namespace brind::commands {

class Dispatcher;

// How many unpinned folders the recent list keeps.
inline constexpr std::size_t k_recent_projects_limit = 20;

// One row of the project list; JSON keys in this order: path, name, folder, exists, pinned,
// renamed, prefs.
struct ProjectEntry {
    std::string path;         // exactly as stored in the settings
    std::string name;         // the user's name for it, else the folder's name
    std::string folder;       // the last component when it is an ordinary name, else the path
    bool exists = false;      // an existing directory
    bool pinned = false;
    bool renamed = false;     // projectNames has the exact path as a key
    state::ProjectPrefs prefs;
};

nlohmann::ordered_json project_entry_json(const ProjectEntry& entry);
nlohmann::ordered_json project_list_json(const std::vector<ProjectEntry>& entries);

// The display-name rules live in state so the agent can use them too.
using state::folder_name_of;
using state::resolve_project_name;

// projectsDir when set, else the home folder joined with "Documents" and "Brindlemarsh".
std::filesystem::path projects_home_dir(const state::Settings& settings);

// Keeps every entry that is pinned and the first k_recent_projects_limit of the others,
// in their order.
void trim_recent_projects(std::vector<std::string>& recent, const std::vector<std::string>& pinned);

// Moves the folder text to the front of the recent list (trimmed to its limit), makes it the
// last project and writes the settings; not normalised. On a failed write the live record is
// unchanged and the write error is returned.
Result<void> set_current_project(state::AppState& state, const std::filesystem::path& data_dir,
                                 const std::string& folder);

// The rows for the settings now live: pinned folders first, then the recent ones not pinned.
std::vector<ProjectEntry> build_project_list(const state::AppState& state);

// Whether `folder` is an existing folder that is the open project or one in the recent or
// pinned list, by the folder each names (links followed): the guard for a project the page
// names to a command that writes into it.
bool is_known_project(const state::AppState& state, const std::filesystem::path& folder);

// The commands.
// Errors: "folder does not exist"; "that is a file, not a folder"; the system's text when
// the path cannot be resolved; the settings write error. Returns the canonical text.
Result<std::string> open_project(state::AppState& state, const std::filesystem::path& data_dir,
                                 std::string_view path);
std::optional<std::string> current_project(const state::AppState& state);
Result<void> close_project(state::AppState& state, const std::filesystem::path& data_dir);
// Creates the folder (and its parents); the system's text when that fails.
Result<std::string> projects_home(const state::AppState& state);
Result<std::vector<ProjectEntry>> pin_project(state::AppState& state, const std::filesystem::path& data_dir,
                                              std::string_view path, bool pinned);
Result<std::vector<ProjectEntry>> remove_recent_project(state::AppState& state,
                                                        const std::filesystem::path& data_dir,
                                                        std::string_view path);
// Stores through state::store_project_prefs; its write error is the error (the table keeps
// the change).
Result<std::vector<ProjectEntry>> set_project_prefs(const state::AppState& state, std::string_view path,
                                                    state::ProjectPrefs prefs);

// Attaches every project, project-name, rename and small preference command.
void register_project_handlers(Dispatcher& dispatcher);

}  // namespace brind::commands
