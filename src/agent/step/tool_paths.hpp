#pragma once
// Paths that tool calls name, in the forms the executor compares and hands on: the claim key
// that makes the writes of parallel helpers exclusive per file, the "~/" rule the file tools
// follow, and the rewrite of a path argument into a full path.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/result.hpp"

namespace brind::agent {

// The path a tool call names, made full: trimmed; a leading "~" followed by "/" or "\" (and
// every further "/" and "\" right after it) is the home folder, as the file tools read it;
// an absolute path stays; anything else is joined onto `base`. Any other "~" is a plain name.
std::filesystem::path expand_tilde_path(std::string_view path, const std::filesystem::path& base);

// A JSON string that is not empty after trimming becomes the string of expand_tilde_path
// against `base` (invalid UTF-8 replaced); any other value is left alone.
void resolve_path_argument(const std::filesystem::path& base, nlohmann::json& value);

// The compared form of a path argument: backslashes become slashes, the path is made full
// against `project` (left relative when there is none) and normalised lexically, without a
// trailing slash. So "a", "./a", "b/../a" and the absolute spelling are one key, while
// "Readme.md" and "README.md" stay two files, as they are on Linux.
std::string tool_path_key(std::string_view path, const std::optional<std::filesystem::path>& project);

// A key as a user reads it: relative to the project when it lies inside it, else whole.
std::string claim_display_path(std::string_view key, const std::optional<std::filesystem::path>& project);

// Which helper is changing which file, for the life of one round of parallel helpers. The
// mutex is held only for one look-up or entry.
struct FileClaims {
    std::optional<std::filesystem::path> project;  // the folder relative paths are resolved against
    std::mutex mutex;                              // guards owners
    std::map<std::string, std::string> owners;     // key (tool_path_key) -> owner id
};

// Claims `path` for `owner`: an unclaimed path is entered and gives nothing, a path this
// owner already holds gives nothing, a path held by another owner gives that owner.
std::optional<std::string> claim_file_for_owner(FileClaims& claims, std::string_view path, const std::string& owner);

// Empties the table.
void clear_file_claims(FileClaims& claims);

// Creates the missing folders of `path`, each readable by the user alone (0700): the folders
// the agent works in collect whatever it writes, which is nobody else's business.
Result<void> create_private_folders(const std::filesystem::path& path);

}  // namespace brind::agent
