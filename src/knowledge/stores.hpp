#pragma once
// How the knowledge stores (memory files, the modes file, the off list of built-in skills)
// meet a file that is there but cannot be used: the read answers as if it were empty, and
// before a write replaces it the old file is renamed aside, so nothing the user had is lost.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brind::knowledge {

// A store file as read: its text, or nothing when it is missing; `damaged` when it exists but
// could not be read as UTF-8 text.
struct StoreText {
    std::optional<std::string> text;
    bool damaged = false;
};

StoreText read_store_text(const std::filesystem::path& file);

// Renames `file` to "<name>.damaged-<ms>" beside it; the new name, or nothing when the rename
// failed (the caller writes anyway: the file could not be used either way).
std::optional<std::filesystem::path> keep_damaged_aside(const std::filesystem::path& file);

// `s` in double quotation marks, as the messages name a note, a skill or a file.
std::string quoted_text(std::string_view s);

// The project folder a page command or a tool names: none for nothing, or for a text that
// is empty once trimmed.
std::optional<std::filesystem::path> project_folder_of(const std::optional<std::string>& project);

}  // namespace brind::knowledge
