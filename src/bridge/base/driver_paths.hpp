#pragma once
// How the drivers judge a path that an agent program names: whether it lies inside the chat's
// working folder, with links followed as far as the path exists.

#include <filesystem>
#include <string_view>

namespace brind::bridge {

// Whether `path` (absolute, or relative to `folder`) lies inside `folder`. Outside: an empty
// folder or path (after trimming white space), a path with a ".." component, one that begins
// with a backslash or names a drive ("C:", "C:x"), and one that begins with "~", "$" or "%",
// which the program may expand to a place of its own choosing ("~/.bashrc", "$HOME/x",
// "%APPDATA%\x") while joined onto the folder it would look inside. Both sides are resolved
// with resolve_path_lenient and compared component by component, so a link inside the folder
// that leads out is outside, and a folder "W2" beside "W" is not inside "W".
bool path_within_folder(std::string_view folder, std::string_view path);

// `path` made absolute and free of links as far as it exists: the canonical form of its
// longest existing prefix followed by the components that do not exist yet. A link whose
// target does not exist yet is followed too, so the result names the place a write would
// create. Where no prefix can be resolved, the path is returned as it was given.
std::filesystem::path resolve_path_lenient(const std::filesystem::path& path);

}  // namespace brind::bridge
