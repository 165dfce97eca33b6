#pragma once
// Chat groups: named sets of Chat-side chats with standing instructions and a folder of
// files. The list lives in "chat-groups.json" in the threads folder; a chat's membership is
// its "group" mark in flags.json. Replacing the list also clears the marks of groups that are
// gone and removes their folders, all under thread_flags_lock().

#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brind::threads {

inline constexpr std::string_view k_chat_groups_file = "chat-groups.json";
inline constexpr std::string_view k_chat_group_files_folder = "chat-group-files";
inline constexpr std::size_t k_group_name_limit = 40;
inline constexpr std::size_t k_group_instructions_limit = 4000;

struct ChatGroup {
    std::string id;
    std::string name;
    std::string instructions;  // empty: none

    bool operator==(const ChatGroup&) const = default;
};

// A non-empty text of ASCII letters, digits, "-" and "_".
bool is_valid_group_id(std::string_view id);

// One group from a JSON object: "id" and "name" required strings, "instructions" an optional
// string; other keys ignored. The error names what is wrong.
Result<ChatGroup> read_chat_group(const nlohmann::json& value);

// The compact array: "id", "name", then "instructions" only when not empty.
std::string write_chat_groups_json(const std::vector<ChatGroup>& groups);
nlohmann::ordered_json chat_groups_value(const std::vector<ChatGroup>& groups);

// The saved list for readers. Never fails: a missing, unreadable or damaged file (not JSON,
// a repeated key, not an array, an element that breaks the rules) gives no groups.
std::vector<ChatGroup> load_chat_groups(const std::filesystem::path& threads_folder);

// Names and instructions trimmed and cut, then only groups with a valid id, a non-empty name
// and an id not seen before, in order.
std::vector<ChatGroup> clean_chat_groups(std::vector<ChatGroup> submitted);

// The body of set_chat_groups: cleans the list and, under the flags lock, writes it, clears
// the group marks of groups that are gone and removes the folders of those groups. An
// unreadable groups or flags file fails the change before anything is written; a damaged
// one is first kept aside ("{name}.damaged-{ms}"). After a damaged groups file no mark is
// cleared and no group folder removed, since nothing tells whose they are. Returns the
// saved list.
Result<std::vector<ChatGroup>> save_chat_groups(const std::filesystem::path& threads_folder,
                                                std::vector<ChatGroup> submitted);

}  // namespace brind::threads
