#pragma once
// Thread flags: the pinned, archived and group marks of stored chats, kept in one file
// beside them, "flags.json" in the threads folder, shared by every side and project. The
// file maps a chat's key (its file name without ".json") to its marks; a chat whose marks
// are all at their defaults has no entry.
//
// Every change of the file is a read-modify-write made while holding thread_flags_lock(),
// from the read to the end of the write, so no two changes interleave. Readers that only
// list may read without it: the file is always replaced whole.

#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brind::threads {

inline constexpr std::string_view k_flags_file = "flags.json";

struct ThreadFlags {
    bool pinned = false;
    bool archived = false;
    std::optional<std::string> group;  // a chat group's id

    bool is_default() const { return !pinned && !archived && !group; }
    bool operator==(const ThreadFlags&) const = default;
};

// Chat key -> marks. The order of the entries carries no meaning.
using FlagsMap = std::map<std::string, ThreadFlags>;

// {"pinned":..,"archived":..} and "group" only when one is set, in that order.
nlohmann::ordered_json thread_flags_json(const ThreadFlags& flags);

// The map in flags.json of `threads_folder`, for readers that only show it. Never fails:
// a missing, unreadable or damaged file (a value of the wrong type, a key given twice
// inside one entry, a top level that is not an object, trailing text, something other than
// a regular file) gives an empty map. A chat key given twice at the top level: the later
// entry wins.
FlagsMap load_thread_flags(const std::filesystem::path& threads_folder);

// What flags.json holds, telling its three conditions apart: missing (an empty map),
// damaged (an empty map and `damaged`), or unreadable (the error, "open {path}" or
// "read {path}" over the OS text).
struct FlagsFileRead {
    FlagsMap flags;
    bool damaged = false;
};
Result<FlagsFileRead> read_thread_flags(const std::filesystem::path& threads_folder);

// The map for a change, taken under thread_flags_lock(): a damaged file is first moved
// aside to "flags.json.damaged-{ms}" so the next save loses none of its bytes, and an
// unreadable one (or one that cannot be moved) is the error, so the change writes nothing.
Result<FlagsMap> load_thread_flags_for_change(const std::filesystem::path& threads_folder);
// The same from the file's text; the error says what is wrong with it.
Result<FlagsMap> parse_thread_flags(std::string_view text);

// Writes the whole map compactly through the atomic writer; its error text unchanged.
Result<void> save_thread_flags(const std::filesystem::path& threads_folder, const FlagsMap& flags);

// The process-wide lock around every load-change-save of flags.json.
std::mutex& thread_flags_lock();

// Under the lock, removes the entries whose chat key `drop` accepts and saves the file when
// one was removed; the number removed.
Result<std::size_t> remove_thread_flags(const std::filesystem::path& threads_folder,
                                        const std::function<bool(std::string_view chat_key)>& drop);

// The body of set_thread_flags: checks the id ("invalid thread id") and a non-empty group
// ("invalid group id"), requires the chat's file ("that chat is not saved yet"), then under
// the lock applies the given marks (absent keeps the current one; a group of "" removes it),
// stores or removes the entry and saves the file. Returns the chat's marks after the change.
Result<ThreadFlags> update_thread_flags(const std::filesystem::path& threads_folder,
                                        std::optional<std::string_view> project, std::string_view id,
                                        std::optional<bool> pinned, std::optional<bool> archived,
                                        std::optional<std::string_view> group,
                                        std::optional<std::string_view> side);

}  // namespace brind::threads
