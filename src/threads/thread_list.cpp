#include "threads/thread_list.hpp"

#include "platform/runtime.hpp"
#include "threads/chat_folder.hpp"
#include "threads/flags.hpp"
#include "threads/thread_keys.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace brind::threads {
namespace fs = std::filesystem;

namespace {

// What an entry costs beyond its texts and its path: the map's node and the list's node.
constexpr std::size_t k_header_entry_overhead = 160;
// The chats one task of the listing stats and looks up together, under one taking of the lock.
constexpr std::size_t k_list_block = 64;
constexpr std::size_t k_max_list_threads = 4;

struct CachedHeader {
    FileStamp stamp;
    StoredHeader header;
    std::list<std::string>::iterator used;  // its place in the order of use
    std::size_t cost = 0;
    std::size_t slot = 0;      // in HeaderCache::uses
    std::uint64_t placed = 0;  // when put at the front of the order
};

struct HeaderCache {
    std::mutex mutex;  // held only for lookups or one insert, never across a read
    std::size_t budget = k_header_cache_budget;
    std::size_t bytes = 0;
    // Paths, the most recently used first near enough: a lookup only marks the use, and an
    // entry used since it was placed gets one more turn at the front when room is made.
    std::list<std::string> order;
    UseTable uses;
    std::unordered_map<std::string, CachedHeader> entries;

    void drop(std::unordered_map<std::string, CachedHeader>::iterator it) {
        bytes -= it->second.cost;
        order.erase(it->second.used);
        uses.remove(it->second.slot);
        entries.erase(it);
    }
    void shrink_to(std::size_t bound) {
        while (bytes > bound && !order.empty()) {
            auto it = entries.find(order.back());
            if (!uses.second_turn(order, it->second.used, it->second.slot, it->second.placed)) drop(it);
        }
    }
    // The header when the entry of `path` has `stamp`, its use marked.
    const StoredHeader* find(const std::string& path, const FileStamp& stamp) {
        auto it = entries.find(path);
        if (it == entries.end() || it->second.stamp != stamp) return nullptr;
        uses.mark(it->second.slot);
        return &it->second.header;
    }
};

HeaderCache& header_cache() {
    static auto* cache = new HeaderCache;  // immortal: detached work may list at exit
    return *cache;
}

struct Row {
    const ChatEntry* entry = nullptr;
    std::optional<StoredHeader> header;  // none when the file is gone or does not read
};

// The stamp of `name` in the folder open as `dir_fd` (the whole path when there is none);
// none for anything but a regular file.
std::optional<FileStamp> stamp_of(int dir_fd, const std::string& name, const std::string& path) {
    struct stat st {};
    const int r = dir_fd >= 0 ? ::fstatat(dir_fd, name.c_str(), &st, 0) : ::stat(path.c_str(), &st);
    if (r != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return file_stamp(st);
}

// Fills rows[begin, end): stats each file, looks the stamps up under one taking of the lock,
// and reads the headers the cache lacks outside it. `folder` ends with a separator.
void read_rows(const std::string& folder, int dir_fd, std::vector<Row>& rows, std::size_t begin, std::size_t end) {
    std::vector<std::string> paths(end - begin);
    std::vector<std::optional<FileStamp>> stamps(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        std::string& path = paths[i - begin];
        path.reserve(folder.size() + rows[i].entry->name.size());
        path.append(folder).append(rows[i].entry->name);
        stamps[i - begin] = stamp_of(dir_fd, rows[i].entry->name, path);
    }
    std::vector<std::size_t> missing;
    {
        auto& cache = header_cache();
        std::lock_guard lock(cache.mutex);
        for (std::size_t i = begin; i < end; ++i) {
            if (!stamps[i - begin]) continue;
            if (const StoredHeader* h = cache.find(paths[i - begin], *stamps[i - begin]))
                rows[i].header = *h;
            else
                missing.push_back(i);
        }
    }
    for (std::size_t i : missing) {
        auto scanned = scan_chat_header(paths[i - begin]);
        if (!scanned) continue;  // read again at the next listing
        remember_thread_header(paths[i - begin], *stamps[i - begin], *scanned);
        rows[i].header = std::move(*scanned);
    }
}

// One row of the answer, its members in the listing's order.
nlohmann::ordered_json row_json(Row& row, const ThreadFlags& marks) {
    using ojson = nlohmann::ordered_json;
    ojson::object_t r;
    r.reserve(8);
    r.emplace_back("id", row.entry->id);
    r.emplace_back("title", std::move(row.header->title));
    r.emplace_back("updatedMs", row.header->updated_ms);
    r.emplace_back("pinned", marks.pinned);
    r.emplace_back("archived", marks.archived);
    if (marks.group) r.emplace_back("group", *marks.group);
    if (row.header->bridge_folder) r.emplace_back("folder", std::move(*row.header->bridge_folder));
    if (row.header->bridge_agent) r.emplace_back("agent", std::move(*row.header->bridge_agent));
    return ojson(std::move(r));
}

std::size_t header_cost(const std::string& path, const StoredHeader& header) {
    return k_header_entry_overhead + 2 * path.size() + header.title.size() +
           (header.bridge_folder ? header.bridge_folder->size() : 0) +
           (header.bridge_agent ? header.bridge_agent->size() : 0);
}

}  // namespace

std::size_t UseTable::add() {
    const std::uint64_t now = tick();
    if (free_.empty()) {
        uses_.push_back(now);
        return uses_.size() - 1;
    }
    const std::size_t slot = free_.back();
    free_.pop_back();
    uses_[slot] = now;
    return slot;
}

void UseTable::remove(std::size_t slot) { free_.push_back(slot); }

void UseTable::mark(std::size_t slot) {
    std::atomic_ref<std::uint64_t>(uses_[slot]).store(tick(), std::memory_order_relaxed);
}

std::uint64_t UseTable::tick() { return clock_.fetch_add(1, std::memory_order_relaxed) + 1; }

bool UseTable::used_after(std::size_t slot, std::uint64_t since) const {
    auto& use = const_cast<std::uint64_t&>(uses_[slot]);
    return std::atomic_ref<std::uint64_t>(use).load(std::memory_order_relaxed) > since;
}

FileStamp file_stamp(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev),        static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size),       static_cast<std::int64_t>(st.st_mtim.tv_sec),
            static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_ctim.tv_sec),
            static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

void remember_thread_header(const fs::path& path, const FileStamp& stamp, StoredHeader header) {
    auto& cache = header_cache();
    std::string key = path.string();
    const std::size_t cost = header_cost(key, header);
    std::lock_guard lock(cache.mutex);
    if (auto old = cache.entries.find(key); old != cache.entries.end()) cache.drop(old);
    if (cost > cache.budget) return;
    cache.shrink_to(cache.budget - cost);
    cache.order.push_front(key);
    const std::size_t slot = cache.uses.add();
    cache.entries.emplace(std::move(key), CachedHeader{stamp, std::move(header), cache.order.begin(), cost, slot,
                                                       cache.uses.tick()});
    cache.bytes += cost;
}

std::optional<StoredHeader> cached_thread_header(const fs::path& path, const FileStamp& stamp) {
    auto& cache = header_cache();
    std::lock_guard lock(cache.mutex);
    if (const StoredHeader* h = cache.find(path.string(), stamp)) return *h;
    return std::nullopt;
}

void forget_thread_header(const fs::path& path) {
    auto& cache = header_cache();
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.entries.find(path.string()); it != cache.entries.end()) cache.drop(it);
}

std::size_t header_cache_bytes() {
    auto& cache = header_cache();
    std::lock_guard lock(cache.mutex);
    return cache.bytes;
}

void set_header_cache_budget(std::size_t bytes) {
    auto& cache = header_cache();
    std::lock_guard lock(cache.mutex);
    cache.budget = bytes;
    cache.shrink_to(bytes);
}

nlohmann::ordered_json list_thread_rows(const fs::path& threads_folder, std::optional<std::string_view> project,
                                        std::optional<std::string_view> side) {
    const std::string key = thread_side_key(project, side);
    // Read without thread_flags_lock: the file is replaced whole, so this sees it before or
    // after a concurrent change.
    const FlagsMap flags = load_thread_flags(threads_folder);
    auto entries = chat_files_of_key(threads_folder, key);
    std::vector<Row> rows(entries ? entries->size() : 0);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].entry = &(*entries)[i];

    // Stats relative to the open folder: one step of path lookup per chat, not one per folder
    // of its path. Without it (the folder went), the whole path fails the same way.
    const int dir_fd = rows.empty() ? -1 : ::open(threads_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The cache's keys are the paths the module's writers name, threads_folder / name.
    std::string folder = threads_folder.string();
    if (!folder.ends_with('/')) folder += '/';
    const std::size_t blocks = (rows.size() + k_list_block - 1) / k_list_block;
    for_each_in_order(blocks, runtime::usable_processors(k_max_list_threads), [&](std::size_t b, std::string&) {
        read_rows(folder, dir_fd, rows, b * k_list_block, std::min(rows.size(), (b + 1) * k_list_block));
    });
    if (dir_fd >= 0) ::close(dir_fd);

    std::vector<std::size_t> order;
    order.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].header) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return rows[a].header->updated_ms > rows[b].header->updated_ms;
    });
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    auto& list = out.get_ref<nlohmann::ordered_json::array_t&>();
    list.reserve(order.size());
    const ThreadFlags none;
    for (std::size_t i : order) {
        const ThreadFlags* marks = &none;
        if (!flags.empty())
            if (auto it = flags.find(thread_flags_key(key, rows[i].entry->id)); it != flags.end()) marks = &it->second;
        list.push_back(row_json(rows[i], *marks));
    }
    return out;
}

}  // namespace brind::threads
