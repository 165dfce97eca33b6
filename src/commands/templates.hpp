#pragma once
// New projects: a named folder made (or reused) in a chosen parent, or a fresh folder in the
// projects home holding one of the built-in single-page sites as its index.html. Both make
// the new folder the open and most recent project.

#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace brind::state {
class AppState;
}

namespace brind::commands {

// One built-in template; constant, compiled into the program.
struct ProjectTemplate {
    std::string_view id;      // the key the page sends, lower case
    std::string_view title;   // shown to the user
    std::string_view blurb;   // one line describing the site
    std::string_view folder;  // the preferred name of the new project folder
    std::string_view html;    // the whole index.html
};

// The six templates: landing, store, portfolio, restaurant, agency, dashboard.
std::span<const ProjectTemplate> project_templates();
// The row whose id is exactly `id`, or null.
const ProjectTemplate* find_template(std::string_view id);

// [{id, name, note, html}, ...] in table order; the folder name is not sent.
nlohmann::ordered_json template_list_json();

// `preferred` when `home` has no entry of that name, else the first free "{preferred}-{n}"
// for n = 2, 3, ...
std::string free_folder_name(const std::filesystem::path& home, std::string_view preferred);

// Makes parent/name (name trimmed and checked by the folder-name rules) or, with
// `open_existing`, reuses an existing one; a missing parent is created only when it is the
// projects home. Then opens it and puts it first in the recent list. Returns the canonical
// path text. Errors: the name rule's message, "parent folder does not exist",
// "exists:A folder named “{name}” is already there.", the operating system's text, the
// settings write error (the folder stays open).
Result<std::string> create_project_folder(state::AppState& state, const std::filesystem::path& data_dir,
                                          std::string_view parent, std::string_view name,
                                          bool open_existing);

// A new folder in the projects home named after the template, holding its index.html.
// Errors: "there is no template called \"{id}\"", those of create_project_folder, the
// operating system's text when index.html cannot be written (the folder stays open).
Result<std::string> create_project_from_template(state::AppState& state,
                                                 const std::filesystem::path& data_dir,
                                                 std::string_view id);

}  // namespace brind::commands
