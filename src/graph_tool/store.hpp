#pragma once
// The SQLite file beside graph.json: the per-file cache of facts (so a rerun parses only what
// changed) and the query index of the last graph, written in one transaction per build.

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "graph_tool/graph.hpp"

namespace brind::graph_tool {

struct CachedFile {
    std::int64_t size = 0, mtime_ns = 0;
    std::string facts;  // encode_facts
};

class Store {
public:
    // Opens (or makes) the store at `path`. A file SQLite cannot use is moved aside as
    // "{path}.damaged" and a new one is made; `note` then says so.
    static std::optional<Store> open(const std::string& path, bool read_only, std::string& error, std::string& note);
    Store(Store&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Store(const Store&) = delete;
    ~Store();

    // The cached facts of every file, for the tree `root` (another root's cache is not used).
    std::map<std::string, CachedFile> cached_files(const std::string& root);
    // Replaces the cache and the index in one transaction.
    bool save(const std::string& root, const std::map<std::string, CachedFile>& files, const Graph& graph,
              std::string& error);
    // Fills the index from a graph read elsewhere (graph.json), for a store in memory.
    bool save_index(const Graph& graph, std::string& error);

    sqlite3* db() const { return db_; }

private:
    explicit Store(sqlite3* db) : db_(db) {}
    bool exec(const char* sql, std::string& error);
    bool write_index(const Graph& graph, std::string& error);
    sqlite3* db_ = nullptr;
};

}  // namespace brind::graph_tool
