#include "threads/thread_list.hpp"

#include "threads/chat_folder.hpp"
#include "threads/flags.hpp"
#include "threads/thread_keys.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace brind::threads {
namespace fs = std::filesystem;

namespace {

struct CachedHeader {
    FileStamp stamp;
    StoredHeader header;
};

struct HeaderCache {
    std::mutex mutex;  // held only for one lookup or one insert, never across a read
    std::unordered_map<std::string, CachedHeader> entries;
};

HeaderCache& header_cache() {
    static auto* cache = new HeaderCache;  // immortal: detached work may list at exit
    return *cache;
}

struct Row {
    std::string id;
    StoredHeader header;
};

}  // namespace

FileStamp file_stamp(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
            static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

void remember_thread_header(const fs::path& path, const FileStamp& stamp, StoredHeader header) {
    auto& cache = header_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.insert_or_assign(path.string(), CachedHeader{stamp, std::move(header)});
}

std::optional<StoredHeader> cached_thread_header(const fs::path& path, const FileStamp& stamp) {
    auto& cache = header_cache();
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(path.string());
    if (it == cache.entries.end() || it->second.stamp != stamp) return std::nullopt;
    return it->second.header;
}

nlohmann::ordered_json list_thread_rows(const fs::path& threads_folder, std::optional<std::string_view> project,
                                        std::optional<std::string_view> side) {
    const std::string key = thread_side_key(project, side);
    // Read without thread_flags_lock: the file is replaced whole, so this sees it before or
    // after a concurrent change.
    const FlagsMap flags = load_thread_flags(threads_folder);
    std::vector<Row> rows;
    auto entries = chat_files_of_key(threads_folder, key);
    if (entries) {
        for (auto& entry : *entries) {
            const fs::path path = threads_folder / entry.name;
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            const FileStamp stamp = file_stamp(st);
            auto header = cached_thread_header(path, stamp);
            if (!header) {
                auto scanned = scan_chat_header(path);
                if (!scanned) continue;  // read again at the next listing
                remember_thread_header(path, stamp, *scanned);
                header = std::move(*scanned);
            }
            rows.push_back({std::move(entry.id), std::move(*header)});
        }
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.header.updated_ms > b.header.updated_ms; });
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto& row : rows) {
        ThreadFlags marks;
        if (auto it = flags.find(thread_flags_key(key, row.id)); it != flags.end()) marks = it->second;
        nlohmann::ordered_json r = nlohmann::ordered_json::object();
        r["id"] = std::move(row.id);
        r["title"] = std::move(row.header.title);
        r["updatedMs"] = row.header.updated_ms;
        r["pinned"] = marks.pinned;
        r["archived"] = marks.archived;
        if (marks.group) r["group"] = *marks.group;
        if (row.header.bridge_folder) r["folder"] = std::move(*row.header.bridge_folder);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace brind::threads
