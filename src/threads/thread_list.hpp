#pragma once
// The chat list of one side or project, from a process-wide cache of each chat file's header
// that stays valid while the file's size and modification time (to the nanosecond) are
// unchanged. A save refreshes its entry at once, so the listing after a save reads no file.

#include "threads/chat_scan.hpp"

#include <nlohmann/json_fwd.hpp>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brind::threads {

// What a cache entry is checked against: the file's length and modification time.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const struct stat& st);

// Stores or replaces the cached header of `path`. Never fails.
void remember_thread_header(const std::filesystem::path& path, const FileStamp& stamp, StoredHeader header);
// The cached header of `path` when the entry's stamp is `stamp`.
std::optional<StoredHeader> cached_thread_header(const std::filesystem::path& path, const FileStamp& stamp);

// The rows of list_threads: {"id","title","updatedMs","pinned","archived"[,"group"][,"folder"]}
// for every chat of the key whose header reads, newest first (equal times keep the folder's
// order). A folder that cannot be listed gives an empty list.
nlohmann::ordered_json list_thread_rows(const std::filesystem::path& threads_folder,
                                        std::optional<std::string_view> project,
                                        std::optional<std::string_view> side);

}  // namespace brind::threads
