#pragma once
// Where stored chats live and how they are named. Every chat of every side is one JSON file
// directly inside the threads folder of the data folder, named "{key}__{id}.json": the store
// key says which side or project the chat belongs to, the id which chat it is. Keys hold only
// lower-case ASCII letters, digits and "_", ids only ASCII letters, digits, "-" and "_", so a
// chat file name never holds a path separator.

#include "platform/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brind::threads {

inline constexpr std::string_view k_threads_folder = "threads";
inline constexpr std::string_view k_chat_file_suffix = ".json";
inline constexpr std::string_view k_key_separator = "__";
inline constexpr std::size_t k_project_key_limit = 120;

// "threads" inside `data_dir`, created with all missing parents (an existing folder is no
// error); the error is the system's text for the failed creation.
Result<std::filesystem::path> threads_dir(const std::filesystem::path& data_dir);
// The same inside the program's data folder.
Result<std::filesystem::path> threads_dir();

// The project key: "global" for no project or a blank text; otherwise the text (not
// trimmed) without a leading "\\?\", each ASCII letter lower-cased, each ASCII digit kept,
// every other character (non-ASCII ones included, one "_" per character) turned into "_",
// cut to 120 characters, and "p_" put before a result of "chat" or "bridge".
std::string project_thread_key(std::optional<std::string_view> project);

// "chat" and "bridge" name their sides (exact text); any other side, or none, is the code
// side, keyed by the project.
std::string thread_side_key(std::optional<std::string_view> project, std::optional<std::string_view> side);

// At least one character, each an ASCII letter, digit, "-" or "_".
bool is_valid_thread_id(std::string_view id);

// "{key}__"
std::string key_prefix(std::string_view key);
// "{key}__{id}.json", and the same without ".json" (the chat's key in flags.json).
std::string thread_file_name(std::string_view key, std::string_view id);
std::string thread_flags_key(std::string_view key, std::string_view id);
// The chat file of an id; the id is not checked here (callers check it first).
std::filesystem::path thread_file_path(const std::filesystem::path& threads_folder,
                                       std::optional<std::string_view> project,
                                       std::optional<std::string_view> side, std::string_view id);

// The prefix rule of the folder scans: the name (as text, invalid UTF-8 replaced) starts
// with `prefix`, is at least five bytes long and ends with ".json". The id is the name with
// every leading copy of the prefix and every trailing ".json" removed.
bool name_matches_prefix(std::string_view name, std::string_view prefix);
std::string id_of_matching_name(std::string_view name, std::string_view prefix);

// A chat's store key and id, read back from a file name without ".json" (a flags key).
// A prefix alone cannot tell the chats of "a" from those of the longer key "a__b", since ids
// may hold "_"; the ids this program makes (random UUIDs and fork ids) never start with "_"
// and never hold "__", so the key ends at the last "__" whose remainder is such an id.
// Nothing when the stem has no "__" or its remainder is not such an id.
struct ChatName {
    std::string key;
    std::string id;
};
std::optional<ChatName> split_chat_stem(std::string_view stem);
// The same for a file name, which must end with ".json".
std::optional<ChatName> split_chat_file_name(std::string_view name);

}  // namespace brind::threads
