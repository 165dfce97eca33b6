#pragma once
// The chat list of one side or project, from a process-wide cache of each chat file's header
// that stays valid while the file is the same file (device and inode) with the same size,
// modification and change times (to the nanosecond). A save refreshes its entry at once, so
// the listing after a save reads no file; a rename or a delete through this module drops it.
// The cache keeps within a bound, dropping the least recently used headers first.

#include "threads/chat_scan.hpp"

#include <nlohmann/json_fwd.hpp>

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::threads {

// What a cache entry is checked against: which file it is, its length, and its modification
// and change times. The change time moves with any write or any setting of the times, so a
// rewrite that puts the size and modification time back is still seen.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::int64_t ctime_sec = 0;
    std::int64_t ctime_nsec = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const struct stat& st);

// When the entries of a process-wide cache were last used, kept apart from the entries so that
// a lookup writes only to this dense table: a write per lookup to entries, list nodes or shared
// counts would touch pages all over the heap, and after each fork of the process every such
// page faults once more. The owner's lock guards it; mark() may also run under a shared lock.
class UseTable {
public:
    // A slot for a new entry, used now.
    std::size_t add();
    void remove(std::size_t slot);
    void mark(std::size_t slot);
    // A new time, later than every use marked so far.
    std::uint64_t tick();
    // Whether the slot was used after `since` (a tick).
    bool used_after(std::size_t slot, std::uint64_t since) const;
    // When room is made: an entry at `where` in `order` (a std::list) that was used since it was
    // `placed` there goes to the front, placed now, and true says it stays.
    template <class List>
    bool second_turn(List& order, typename List::iterator where, std::size_t slot, std::uint64_t& placed) {
        if (!used_after(slot, placed)) return false;
        order.splice(order.begin(), order, where);
        placed = tick();
        return true;
    }

private:
    std::atomic<std::uint64_t> clock_{0};
    std::vector<std::uint64_t> uses_;
    std::vector<std::size_t> free_;
};

// Stores or replaces the cached header of `path`. Never fails.
void remember_thread_header(const std::filesystem::path& path, const FileStamp& stamp, StoredHeader header);
// The cached header of `path` when the entry's stamp is `stamp`.
std::optional<StoredHeader> cached_thread_header(const std::filesystem::path& path, const FileStamp& stamp);
// Drops the cached header of `path`, if any.
void forget_thread_header(const std::filesystem::path& path);

inline constexpr std::size_t k_header_cache_budget = 8 * 1024 * 1024;
// The bytes the header cache holds by its own count: texts, paths and a fixed cost per entry.
std::size_t header_cache_bytes();
// Sets the header cache's bound (k_header_cache_budget at first) and drops entries down to it.
void set_header_cache_budget(std::size_t bytes);

// The rows of list_threads: {"id","title","updatedMs","pinned","archived"[,"group"][,"folder"]}
// for every chat of the key whose header reads, newest first (equal times keep the folder's
// order). A folder that cannot be listed gives an empty list.
nlohmann::ordered_json list_thread_rows(const std::filesystem::path& threads_folder,
                                        std::optional<std::string_view> project,
                                        std::optional<std::string_view> side);

}  // namespace brind::threads
