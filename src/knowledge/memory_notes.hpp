#pragma once
// Memory notes: short plain-text facts the agent keeps between chats, one note a line in a
// "memory.md" file. The personal file lies directly in the data folder and serves every
// project; a project's lies in its ".brindlemarsh" folder. Every write of either file holds
// one process-wide lock from its read to its write, so parallel saves never lose a note.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace brind::knowledge {

using DataFolder = std::optional<std::filesystem::path>;
using ProjectFolder = std::optional<std::filesystem::path>;

inline constexpr std::size_t k_note_chars = 400;
inline constexpr std::size_t k_memory_chars = 6000;

// The lock around every write of a memory file, both scopes.
std::mutex& memory_lock();

// The file of a scope: "user", "global" or "personal" (trimmed, any ASCII case) the personal
// file, "project" or "" the project's; anything else is refused.
Result<std::filesystem::path> memory_file_path(std::string_view scope, const DataFolder& data,
                                               const ProjectFolder& project);

// The form in which two notes are compared: no bullet, no date stamp, white space collapsed,
// lower case. Empty: the line holds no note.
std::string memory_note_key(std::string_view line);

// Whether the note looks like a key, a token, a password or a long number.
bool note_looks_secret(std::string_view note);

// Adds one note: {"ok", "saved": true, "file"}, or {"ok", "saved": false, "note": "already
// remembered"}; refusals as error texts, each leaving the file untouched.
Result<nlohmann::json> save_memory_note(const std::filesystem::path& file, std::string_view note);

// Keeps a project's memory file out of version control when the project uses git.
void ensure_memory_gitignore(const std::filesystem::path& file);

// Replaces a memory file with `text` while the lock is held: an empty text deletes it.
// The file is written whole, a damaged one kept aside first.
Result<void> write_memory_file(const std::filesystem::path& file, std::string_view text);

// The remember tool: adds or forgets a note.
Result<nlohmann::json> remember(const nlohmann::json& args, const DataFolder& data, const ProjectFolder& project);

}  // namespace brind::knowledge
