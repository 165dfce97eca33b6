#include "bridge/usage/cli_usage_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "bridge/base/driver_json.hpp"
#include "bridge/programs/usage_limits.hpp"

namespace brind::bridge {

namespace {

struct CliLogCacheEntry {
    std::uint64_t size = 0;
    std::uint64_t mtime_ns = 0;
    std::uint64_t offset = 0;
    std::vector<CliUsageRecord> records;
    std::string session;  // Codex only
    std::string model;    // Codex only
    std::optional<std::uint64_t> last_total;
};

struct CliLogCache {
    std::mutex mutex;
    std::map<std::filesystem::path, CliLogCacheEntry> by_path;
};
CliLogCache& cli_usage_file_cache() {
    static auto* cache = new CliLogCache;
    return *cache;
}

bool contains_bytes(std::string_view line, std::string_view needle) {
    return ::memmem(line.data(), line.size(), needle.data(), needle.size()) != nullptr;
}

std::uint64_t count_at(const nlohmann::json& root, std::string_view path) { return count_or(find_path(root, path), 0); }

std::optional<CliUsageRecord> claude_record(std::string_view line) {
    if (!contains_bytes(line, "\"usage\"") || !contains_bytes(line, "\"assistant\"")) return std::nullopt;
    auto value = parse_driver_line(line);
    if (!value) return std::nullopt;
    const std::string* type = string_of(find_member(*value, "type"));
    const nlohmann::json* message = find_member(*value, "message");
    if (!type || *type != "assistant" || !message || !message->is_object()) return std::nullopt;
    const nlohmann::json* usage = find_member(*message, "usage");
    if (!usage || !usage->is_object()) return std::nullopt;
    const std::string* stamp = string_of(find_member(*value, "timestamp"));
    auto ts = stamp ? parse_iso_timestamp_ms(*stamp) : std::nullopt;
    if (!ts) return std::nullopt;
    const std::string* model = string_of(find_member(*message, "model"));
    if (!model || model->empty() || model->front() == '<') return std::nullopt;
    CliUsageRecord r;
    const std::string id = string_or(find_member(*message, "id"));
    const std::string request = string_or(find_member(*value, "requestId"));
    if (!id.empty() || !request.empty()) r.key = id + ":" + request;
    r.session = string_or(find_member(*value, "sessionId"));
    r.model = *model;
    r.provider = "claude";
    r.ts_ms = *ts;
    r.input = count_at(*usage, "input_tokens");
    r.cache_read = count_at(*usage, "cache_read_input_tokens");
    r.cache_write = count_at(*usage, "cache_creation_input_tokens");
    r.output = count_at(*usage, "output_tokens");
    r.cache_write_1h = count_at(*usage, "cache_creation.ephemeral_1h_input_tokens");
    return r;
}

// The Codex reader's running state: the session and model at the offset, the last total.
struct CodexState {
    std::string session;
    std::string model;
    std::optional<std::uint64_t> last_total;
};

std::optional<CliUsageRecord> codex_record(const nlohmann::json& value, CodexState& state) {
    const std::string type = string_or(find_member(value, "type"));
    const nlohmann::json* payload = find_member(value, "payload");
    if (!payload) return std::nullopt;
    if (type == "session_meta") {
        if (const std::string* id = string_of(find_member(*payload, "id"))) state.session = *id;
        return std::nullopt;
    }
    if (type == "turn_context") {
        if (const std::string* model = string_of(find_member(*payload, "model"))) state.model = *model;
        return std::nullopt;
    }
    if (type != "event_msg" || string_or(find_member(*payload, "type")) != "token_count") return std::nullopt;
    const nlohmann::json* info = find_member(*payload, "info");
    if (!info || !info->is_object()) return std::nullopt;
    const nlohmann::json* last = find_member(*info, "last_token_usage");
    if (!last || !last->is_object()) return std::nullopt;
    if (auto total = count_of(find_path(*info, "total_token_usage.total_tokens"))) {
        if (state.last_total == total) return std::nullopt;
        state.last_total = total;
    }
    const std::string* stamp = string_of(find_member(value, "timestamp"));
    auto ts = stamp ? parse_iso_timestamp_ms(*stamp) : std::nullopt;
    if (!ts) return std::nullopt;
    CliUsageRecord r;
    r.session = state.session;
    r.model = state.model.empty() ? std::string("codex") : state.model;
    r.provider = "codex";
    r.ts_ms = *ts;
    const std::uint64_t input = count_at(*last, "input_tokens"), cached = count_at(*last, "cached_input_tokens");
    r.cache_read = cached;
    r.input = input > cached ? input - cached : 0;
    r.cache_write = count_at(*last, "cache_write_input_tokens");
    r.output = count_at(*last, "output_tokens");
    return r;
}

bool codex_candidate(std::string_view line) {
    return contains_bytes(line, "\"token_count\"") || contains_bytes(line, "\"turn_context\"") ||
           contains_bytes(line, "\"session_meta\"");
}

std::string_view trim_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// Reads the file from `offset` line by line; calls `on_line(text, complete, full_length)` with
// at most the cap of each line. Returns false on a read error (errno other than EINTR).
template <class OnLine>
bool for_each_line(int fd, OnLine on_line) {
    char buffer[k_cli_log_buffer];
    std::string line;
    std::uint64_t length = 0;  // of the current line, past the cap too
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const std::size_t nl = chunk.find('\n');
            const std::size_t take = nl == std::string_view::npos ? chunk.size() : nl + 1;
            const std::size_t room = k_cli_log_line_cap > line.size() ? k_cli_log_line_cap - line.size() : 0;
            line.append(chunk.substr(0, std::min(take, room)));
            length += take;
            chunk.remove_prefix(take);
            if (nl != std::string_view::npos) {
                if (!on_line(std::string_view(line), true, length)) return true;
                line.clear();
                length = 0;
            }
        }
    }
    if (length > 0) on_line(std::string_view(line), false, length);
    return true;
}

// What the reading of one log has so far: its records, the offset up to which it is read,
// and a Codex log's running state.
struct CliLogRead {
    std::vector<CliUsageRecord> records;
    std::uint64_t offset = 0;
    CodexState codex;
};

// True when the cache holds the file as it is: its records are appended to `out`. Else
// `read` starts from what the cache kept of a file that has since grown.
bool take_cached_cli_usage(const std::filesystem::path& path, CliLogKind kind, std::uint64_t size,
                           std::uint64_t mtime_ns, std::vector<CliUsageRecord>& out, CliLogRead& read) {
    auto& cache = cli_usage_file_cache();
    std::lock_guard lock(cache.mutex);
    auto it = cache.by_path.find(path);
    if (it != cache.by_path.end() && it->second.size == size && it->second.mtime_ns == mtime_ns) {
        out.insert(out.end(), it->second.records.begin(), it->second.records.end());
        return true;
    }
    if (it != cache.by_path.end() && it->second.size < size) {
        read.records = it->second.records;
        read.offset = it->second.offset;
        if (kind == CliLogKind::codex) read.codex = {it->second.session, it->second.model, it->second.last_total};
    }
    return false;
}

// A Claude Code log's lines; false on a read error.
bool read_claude_lines(int fd, CliLogRead& read) {
    return for_each_line(fd, [&](std::string_view line, bool complete, std::uint64_t length) {
        if (!complete) return false;  // still being written: read whole next time
        read.offset += length;
        if (length > k_cli_log_line_cap) return true;
        if (auto r = claude_record(line)) read.records.push_back(std::move(*r));
        return true;
    });
}

// A Codex log's lines; a read error ends them like the end of the file.
void read_codex_lines(int fd, CliLogRead& read) {
    for_each_line(fd, [&](std::string_view raw, bool complete, std::uint64_t length) {
        const std::string_view line = trim_line_end(raw);
        if (!codex_candidate(line)) {
            // A last line without its newline may be one still being written; it is
            // consumed only when it already is one whole value (below).
            if (complete || length > k_cli_log_line_cap) read.offset += length;
            else if (parse_driver_line(line)) read.offset += length;
            return true;
        }
        auto value = parse_driver_line(line);
        if (!complete && !value && length <= k_cli_log_line_cap) return false;
        read.offset += length;
        if (!value) return true;
        if (auto r = codex_record(*value, read.codex)) read.records.push_back(std::move(*r));
        return true;
    });
}

void keep_cli_usage(const std::filesystem::path& path, CliLogKind kind, std::uint64_t size, std::uint64_t mtime_ns,
                    CliLogRead read) {
    auto& cache = cli_usage_file_cache();
    std::lock_guard lock(cache.mutex);
    CliLogCacheEntry& entry = cache.by_path[path];
    entry.size = size;
    entry.mtime_ns = mtime_ns;
    entry.offset = read.offset;
    entry.records = std::move(read.records);
    if (kind == CliLogKind::codex) {
        entry.session = std::move(read.codex.session);
        entry.model = std::move(read.codex.model);
        entry.last_total = read.codex.last_total;
    } else {
        entry.session.clear();
        entry.model.clear();
        entry.last_total.reset();
    }
}

}  // namespace

void read_cli_usage(const std::filesystem::path& path, CliLogKind kind, std::vector<CliUsageRecord>& out) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t mtime_ns = st.st_mtim.tv_sec < 0 ? 0
                                                         : static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ULL +
                                                               static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    CliLogRead read{{}, 0, CodexState{path.stem().string(), "", std::nullopt}};
    if (take_cached_cli_usage(path, kind, size, mtime_ns, out, read)) return;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (::lseek(fd, static_cast<off_t>(read.offset), SEEK_SET) < 0) {
        ::close(fd);
        return;
    }
    bool read_ok = true;
    if (kind == CliLogKind::claude)
        read_ok = read_claude_lines(fd, read);
    else
        read_codex_lines(fd, read);
    ::close(fd);
    if (!read_ok) return;
    out.insert(out.end(), read.records.begin(), read.records.end());
    keep_cli_usage(path, kind, size, mtime_ns, std::move(read));
}

std::vector<CliUsageRecord> read_cli_usage_worker(const CliLogWork& work, std::atomic<std::size_t>& next) {
    std::vector<CliUsageRecord> out;
    for (;;) {
        const std::size_t i = next.fetch_add(1);
        if (i >= work.size()) return out;
        read_cli_usage(work[i].first, work[i].second, out);
    }
}

void prune_cli_usage_file_cache() {
    auto& cache = cli_usage_file_cache();
    std::lock_guard lock(cache.mutex);
    std::erase_if(cache.by_path, [](const auto& entry) {
        struct stat st {};
        return ::stat(entry.first.c_str(), &st) != 0;
    });
}

void reset_cli_usage_file_cache_for_tests() {
    auto& cache = cli_usage_file_cache();
    std::lock_guard lock(cache.mutex);
    cache.by_path.clear();
}

}  // namespace brind::bridge
