#include "graph_tool/store.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>

namespace brind::graph_tool {

namespace {

constexpr const char* k_schema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE IF NOT EXISTS files(path TEXT PRIMARY KEY, size INTEGER, mtime_ns INTEGER, facts BLOB);
CREATE TABLE IF NOT EXISTS nodes(idx INTEGER PRIMARY KEY, id TEXT, label TEXT, name TEXT, kind TEXT,
                                 file TEXT, line INTEGER, external INTEGER, degree INTEGER);
CREATE TABLE IF NOT EXISTS edges(src INTEGER, dst INTEGER, rel TEXT);
)sql";

constexpr const char* k_indexes = R"sql(
CREATE INDEX IF NOT EXISTS nodes_name ON nodes(name);
CREATE INDEX IF NOT EXISTS nodes_name_nocase ON nodes(name COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS nodes_degree ON nodes(degree);
CREATE INDEX IF NOT EXISTS edges_src ON edges(src);
CREATE INDEX IF NOT EXISTS edges_dst ON edges(dst);
)sql";

using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

Statement prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    return Statement(s, sqlite3_finalize);
}

std::optional<sqlite3*> open_checked(const std::string& path, bool read_only, std::string& error) {
    sqlite3* db = nullptr;
    const int flags = read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        error = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return std::nullopt;
    }
    sqlite3_busy_timeout(db, 5000);
    char* message = nullptr;
    // A damaged file opens fine; the first read of its pages shows what it is.
    const char* probe = read_only ? "SELECT count(*) FROM sqlite_master;"
                                  : "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
    if (sqlite3_exec(db, probe, nullptr, nullptr, &message) != SQLITE_OK ||
        (!read_only && sqlite3_exec(db, k_schema, nullptr, nullptr, &message) != SQLITE_OK)) {
        error = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        sqlite3_close(db);
        return std::nullopt;
    }
    if (!read_only) {
        auto check = prepare(db, "PRAGMA quick_check;");
        const bool healthy = check && sqlite3_step(check.get()) == SQLITE_ROW &&
                             std::string(reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0))) == "ok";
        check.reset();
        if (!healthy) {
            error = "the index failed its check";
            sqlite3_close(db);
            return std::nullopt;
        }
    }
    return db;
}

}  // namespace

std::optional<Store> Store::open(const std::string& path, bool read_only, std::string& error, std::string& note) {
    if (auto db = open_checked(path, read_only, error)) return Store(*db);
    if (read_only) return std::nullopt;
    // Kept aside, never silently written over: the damaged file may still tell what went wrong.
    std::error_code ec;
    std::filesystem::rename(path, path + ".damaged", ec);
    std::filesystem::remove(path + "-wal", ec);
    std::filesystem::remove(path + "-shm", ec);
    note = "the index was damaged (" + error + "); it was moved to " + path + ".damaged and is made again";
    error.clear();
    if (auto db = open_checked(path, false, error)) return Store(*db);
    return std::nullopt;
}

Store::~Store() {
    if (db_) sqlite3_close(db_);
}

bool Store::exec(const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
}

std::map<std::string, CachedFile> Store::cached_files(const std::string& root) {
    std::map<std::string, CachedFile> out;
    auto meta = prepare(db_, "SELECT value FROM meta WHERE key = 'root';");
    if (!meta || sqlite3_step(meta.get()) != SQLITE_ROW) return out;
    if (root != reinterpret_cast<const char*>(sqlite3_column_text(meta.get(), 0))) return out;
    auto rows = prepare(db_, "SELECT path, size, mtime_ns, facts FROM files;");
    while (rows && sqlite3_step(rows.get()) == SQLITE_ROW) {
        CachedFile f;
        f.size = sqlite3_column_int64(rows.get(), 1);
        f.mtime_ns = sqlite3_column_int64(rows.get(), 2);
        const auto* blob = static_cast<const char*>(sqlite3_column_blob(rows.get(), 3));
        f.facts.assign(blob ? blob : "", static_cast<std::size_t>(sqlite3_column_bytes(rows.get(), 3)));
        out.emplace(reinterpret_cast<const char*>(sqlite3_column_text(rows.get(), 0)), std::move(f));
    }
    return out;
}

bool Store::write_index(const Graph& graph, std::string& error) {
    if (!exec("DELETE FROM nodes; DELETE FROM edges; DROP INDEX IF EXISTS nodes_name; DROP INDEX IF EXISTS "
              "nodes_name_nocase; DROP INDEX IF EXISTS nodes_degree; DROP INDEX IF EXISTS edges_src; DROP INDEX IF "
              "EXISTS edges_dst;",
              error))
        return false;
    std::vector<std::uint32_t> degree(graph.nodes.size(), 0);
    for (const auto& e : graph.edges)
        if (e.relation != "contains") {
            ++degree[e.source];
            ++degree[e.target];
        }
    auto node = prepare(db_, "INSERT INTO nodes VALUES(?,?,?,?,?,?,?,?,?);");
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
        const auto& n = graph.nodes[i];
        sqlite3_bind_int64(node.get(), 1, static_cast<sqlite3_int64>(i));
        sqlite3_bind_text(node.get(), 2, n.id.data(), static_cast<int>(n.id.size()), SQLITE_STATIC);
        sqlite3_bind_text(node.get(), 3, n.label.data(), static_cast<int>(n.label.size()), SQLITE_STATIC);
        sqlite3_bind_text(node.get(), 4, n.name.data(), static_cast<int>(n.name.size()), SQLITE_STATIC);
        sqlite3_bind_text(node.get(), 5, n.kind.data(), static_cast<int>(n.kind.size()), SQLITE_STATIC);
        sqlite3_bind_text(node.get(), 6, n.file.data(), static_cast<int>(n.file.size()), SQLITE_STATIC);
        sqlite3_bind_int64(node.get(), 7, n.line);
        sqlite3_bind_int(node.get(), 8, n.external ? 1 : 0);
        sqlite3_bind_int64(node.get(), 9, degree[i]);
        if (sqlite3_step(node.get()) != SQLITE_DONE) {
            error = sqlite3_errmsg(db_);
            return false;
        }
        sqlite3_reset(node.get());
    }
    auto edge = prepare(db_, "INSERT INTO edges VALUES(?,?,?);");
    for (const auto& e : graph.edges) {
        sqlite3_bind_int64(edge.get(), 1, e.source);
        sqlite3_bind_int64(edge.get(), 2, e.target);
        sqlite3_bind_text(edge.get(), 3, e.relation.data(), static_cast<int>(e.relation.size()), SQLITE_STATIC);
        if (sqlite3_step(edge.get()) != SQLITE_DONE) {
            error = sqlite3_errmsg(db_);
            return false;
        }
        sqlite3_reset(edge.get());
    }
    return exec(k_indexes, error);
}

bool Store::save(const std::string& root, const std::map<std::string, CachedFile>& files, const Graph& graph,
                 std::string& error) {
    if (!exec("BEGIN IMMEDIATE;", error)) return false;
    auto rollback = [&] {
        std::string ignored;
        exec("ROLLBACK;", ignored);
        return false;
    };
    if (!exec("DELETE FROM files;", error)) return rollback();
    auto meta = prepare(db_, "INSERT OR REPLACE INTO meta VALUES('root', ?);");
    sqlite3_bind_text(meta.get(), 1, root.data(), static_cast<int>(root.size()), SQLITE_STATIC);
    if (sqlite3_step(meta.get()) != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        return rollback();
    }
    auto file = prepare(db_, "INSERT INTO files VALUES(?,?,?,?);");
    for (const auto& [path, f] : files) {
        sqlite3_bind_text(file.get(), 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
        sqlite3_bind_int64(file.get(), 2, f.size);
        sqlite3_bind_int64(file.get(), 3, f.mtime_ns);
        sqlite3_bind_blob(file.get(), 4, f.facts.data(), static_cast<int>(f.facts.size()), SQLITE_STATIC);
        if (sqlite3_step(file.get()) != SQLITE_DONE) {
            error = sqlite3_errmsg(db_);
            return rollback();
        }
        sqlite3_reset(file.get());
    }
    if (!write_index(graph, error)) return rollback();
    return exec("COMMIT;", error) || rollback();
}

bool Store::save_index(const Graph& graph, std::string& error) {
    if (!exec(k_schema, error) || !exec("BEGIN;", error)) return false;
    if (!write_index(graph, error)) return false;
    return exec("COMMIT;", error);
}

}  // namespace brind::graph_tool
