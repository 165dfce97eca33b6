#pragma once
// The files of a chat group: copies of the user's files in the group's own folder,
// "chat-group-files/{id}" in the threads folder, which replies in the group may open.
// Adding passes each path through the chat path guard and reports each file it does not
// take, with the reason, instead of failing.

#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brind::threads {

inline constexpr std::size_t k_group_file_limit = 20;
inline constexpr std::uint64_t k_group_file_max_bytes = 52'428'800;

struct ChatGroupFile {
    std::string name;  // invalid UTF-8 replaced
    std::uint64_t size = 0;
    bool operator==(const ChatGroupFile&) const = default;
};

nlohmann::ordered_json chat_group_files_value(std::span<const ChatGroupFile> files);

// The group's folder (not created), or "that group is gone" for a malformed id or one the
// saved list does not hold.
Result<std::filesystem::path> chat_group_files_dir(const std::filesystem::path& threads_folder,
                                                   std::string_view group);

// The regular files directly in the folder (links and folders left out, copies still being
// written too), sorted by their Unicode lower-cased names. A missing folder lists as empty.
std::vector<ChatGroupFile> list_chat_group_files(const std::filesystem::path& folder);

// What adding needs from the modules above this one.
struct GroupFileRules {
    // The chat path guard's class text for a path ("keys and secrets", ...), or nothing.
    std::function<std::optional<std::string>(std::string_view path)> classify;
    // The name a picked path is stored and reported under.
    std::function<std::string(std::string_view path)> display_name;
    // A free path for a name in a folder ("report 2.pdf" when "report.pdf" is taken).
    std::function<std::filesystem::path(const std::filesystem::path& folder, std::string_view name)> free_path;
};

struct AddedGroupFiles {
    std::vector<ChatGroupFile> files;
    std::vector<std::string> refused;  // "{name}: {reason}", in path order
};

// Copies each path into the group's folder (created 0700: it holds copies of the user's
// files). A copy is written under a hidden temporary name and renamed into place, so a half
// copy is never listed and never replaces another file.
Result<AddedGroupFiles> add_chat_group_files(const std::filesystem::path& threads_folder, std::string_view group,
                                             std::span<const std::string> paths, const GroupFileRules& rules);

// Removes one listed copy ("invalid file name" for anything but a plain name; a name that
// is not there is no error) and lists what is left.
Result<std::vector<ChatGroupFile>> remove_chat_group_file(const std::filesystem::path& threads_folder,
                                                          std::string_view group, std::string_view name);

}  // namespace brind::threads
