#pragma once
// The name a project folder is shown under: the one the user gave it, else the folder's own.
// Used by the project list and by the agent's prompt, so it lives below both.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brind::state {

// The last component of a folder text when it is an ordinary name (not "..", not a root;
// trailing separators and "." components do not count), invalid UTF-8 replaced.
std::optional<std::string> folder_name_of(std::string_view folder);

// The project's display name: the projectNames value for the folder text without a leading
// "\\?\" and trimmed; else its last component when that is an ordinary name; else the whole
// text. Never fails.
std::string resolve_project_name(const std::map<std::string, std::string>& project_names,
                                 std::string_view folder);

}  // namespace brind::state
