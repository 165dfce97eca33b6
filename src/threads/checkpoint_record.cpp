// The checkpoint's base file and its append-only log: their JSON, folding the log in, and the
// live index that spares each recording a read of the whole record.

#include "threads/checkpoint_record.hpp"

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "threads/checkpoint_storage.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <unordered_set>

namespace brind::threads::detail {

namespace bj = brind::json;
namespace fs = std::filesystem;

namespace {

using Ordered = nlohmann::ordered_json;

Ordered snapshot_json(const FileSnapshot& s) {
    Ordered o;
    o["absolute_path"] = s.absolute_path;
    o["existed"] = s.existed;
    if (s.content) o["content"] = *s.content;
    if (s.blob) o["blob"] = *s.blob;
    if (s.moved_from) o["moved_from"] = *s.moved_from;
    if (s.mode) o["mode"] = *s.mode;
    if (s.folder) o["folder"] = true;
    return o;
}

Ordered written_json(const WrittenFile& w) {
    Ordered o;
    o["absolute_path"] = w.absolute_path;
    o["present"] = w.present;
    o["len"] = w.len;
    o["hash"] = w.hash;
    return o;
}

Result<FileSnapshot> read_snapshot(const nlohmann::json& value) {
    auto rec = TRY(bj::RecordReader::open(value, "FileSnapshot"));
    FileSnapshot s;
    s.absolute_path = TRY(rec.required("absolute_path", bj::read_string));
    s.existed = TRY(rec.required("existed", bj::read_bool));
    s.content = TRY(rec.optional("content", bj::read_string));
    s.blob = TRY(rec.optional("blob", bj::read_string));
    s.moved_from = TRY(rec.optional("moved_from", bj::read_string));
    s.mode = TRY(rec.optional("mode", bj::read_u32));
    s.folder = TRY(rec.or_default("folder", bj::read_bool, false));
    return s;
}

Result<WrittenFile> read_written(const nlohmann::json& value) {
    auto rec = TRY(bj::RecordReader::open(value, "WrittenFile"));
    WrittenFile w;
    w.absolute_path = TRY(rec.required("absolute_path", bj::read_string));
    w.present = TRY(rec.required("present", bj::read_bool));
    w.len = TRY(rec.or_default("len", bj::read_u64, std::uint64_t{0}));
    w.hash = TRY(rec.or_default("hash", bj::read_u64, std::uint64_t{0}));
    return w;
}

template <typename T>
Result<std::vector<T>> read_list(const nlohmann::json& value, Result<T> (*read_one)(const nlohmann::json&)) {
    if (!value.is_array()) return fail(bj::invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& item : value) out.push_back(TRY(read_one(item)));
    return out;
}

Result<std::vector<FileSnapshot>> read_snapshots(const nlohmann::json& v) { return read_list(v, read_snapshot); }
Result<std::vector<WrittenFile>> read_written_list(const nlohmann::json& v) { return read_list(v, read_written); }
Result<std::uint64_t> read_position(const nlohmann::json& v) { return bj::read_u64(v); }
Result<std::vector<std::uint64_t>> read_positions(const nlohmann::json& v) { return read_list(v, read_position); }

std::string line_of(const Ordered& o) { return bj::to_compact(o) + "\n"; }

// One line's record applied; `written` gathers the written entries in the order recorded.
Result<void> apply_line(RunCheckpoint& c, std::string_view line, std::vector<WrittenFile>& written) {
    const nlohmann::json value = TRY(bj::parse_strict(line));
    auto rec = TRY(bj::RecordReader::open(value, "CheckpointRecord"));
    if (auto snapshot = TRY(rec.optional("snapshot", read_snapshot))) {
        const std::uint64_t at = TRY(rec.required("n", bj::read_u64));
        if (at == c.snapshots.size()) c.snapshots.push_back(std::move(*snapshot));
        // A position already filled was folded into the base before; a gap means lost lines.
        else if (at > c.snapshots.size())
            return fail("the checkpoint log skips from entry " + std::to_string(c.snapshots.size()) + " to " +
                        std::to_string(at));
        return {};
    }
    if (auto w = TRY(rec.optional("written", read_written))) {
        written.push_back(std::move(*w));
        return {};
    }
    if (auto at = TRY(rec.optional("restored", bj::read_u64))) {
        if (std::find(c.restored.begin(), c.restored.end(), *at) == c.restored.end()) c.restored.push_back(*at);
        return {};
    }
    return fail(std::string("a checkpoint log line of no known kind"));
}

// The written entries of the base followed by those of the log, one per path, each where its
// latest recording puts it.
void merge_written(std::vector<WrittenFile>& base, std::vector<WrittenFile>& later) {
    if (later.empty()) return;
    base.insert(base.end(), std::make_move_iterator(later.begin()), std::make_move_iterator(later.end()));
    std::unordered_set<std::string> seen;
    std::vector<WrittenFile> out;
    out.reserve(base.size());
    for (auto it = base.rbegin(); it != base.rend(); ++it)
        if (seen.insert(it->absolute_path).second) out.push_back(std::move(*it));
    std::reverse(out.begin(), out.end());
    base = std::move(out);
}

// Enough of a file's metadata to tell that someone else replaced or changed it.
struct FileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileId&) const = default;
};
FileId id_of(const struct stat& st) {
    return {true, st.st_dev, st.st_ino, st.st_size,
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}
FileId file_id(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {};
    return id_of(st);
}

struct LiveEntry {
    fs::path file;  // the base file
    FileId base, log;
    LiveIndex index;
};

// A few sessions at a time record (the chats with a running turn); the others are read again.
constexpr std::size_t k_live_sessions = 8;

std::list<LiveEntry>& live_entries() {
    static std::list<LiveEntry> entries;
    return entries;
}

std::list<LiveEntry>::iterator find_live(const fs::path& file) {
    auto& entries = live_entries();
    return std::find_if(entries.begin(), entries.end(), [&](const LiveEntry& e) { return e.file == file; });
}

// A log whose last line a crash cut short loses that line before anything is appended after it.
Result<void> drop_torn_tail(const fs::path& log, std::string_view text) {
    if (text.empty() || text.back() == '\n') return {};
    const std::size_t keep = text.rfind('\n') == std::string_view::npos ? 0 : text.rfind('\n') + 1;
    if (::truncate(log.c_str(), static_cast<off_t>(keep)) != 0)
        return fail(os_error("write " + path_key(log), errno));
    return {};
}

Result<LiveEntry> build_live(std::string_view session_id, const fs::path& file) {
    const fs::path log = log_file_of(file);
    if (!path_exists(file)) {
        // The base comes first, so every checkpoint on disk has one.
        TRY(files::write_file_atomically(file, serialize_run_checkpoint(RunCheckpoint{std::string(session_id), {}, {}})));
    }
    RunCheckpoint c = TRY(parse_checkpoint(TRY(files::read_file(file))));
    if (path_exists(log)) {
        const std::string text = TRY(files::read_file(log));
        TRY(replay_log(c, text));
        TRY(drop_torn_tail(log, text));
    }
    LiveEntry entry;
    entry.file = file;
    entry.base = file_id(file);
    entry.log = file_id(log);
    entry.index.snapshots = c.snapshots.size();
    for (const auto& s : c.snapshots)
        if (!s.moved_from) entry.index.earlier.try_emplace(s.absolute_path, s.existed && !s.blob && !s.content && !s.folder);
    return entry;
}

}  // namespace

fs::path log_file_of(const fs::path& checkpoint_file) {
    fs::path log = checkpoint_file;
    log.replace_extension("log");
    return log;
}

Result<RunCheckpoint> parse_checkpoint(std::string_view text) {
    const nlohmann::json value = TRY(bj::parse_strict(text));
    auto rec = TRY(bj::RecordReader::open(value, "RunCheckpoint"));
    RunCheckpoint c;
    c.session_id = TRY(rec.required("session_id", bj::read_string));
    c.snapshots = TRY(rec.required("snapshots", read_snapshots));
    c.written = TRY(rec.or_default("written", read_written_list, std::vector<WrittenFile>{}));
    c.restored = TRY(rec.or_default("restored", read_positions, std::vector<std::uint64_t>{}));
    return c;
}

std::string snapshot_line(std::size_t position, const FileSnapshot& entry) {
    Ordered o;
    o["n"] = position;
    o["snapshot"] = snapshot_json(entry);
    return line_of(o);
}

std::string written_line(const WrittenFile& entry) {
    Ordered o;
    o["written"] = written_json(entry);
    return line_of(o);
}

std::string restored_line(std::size_t position) {
    Ordered o;
    o["restored"] = position;
    return line_of(o);
}

Result<void> replay_log(RunCheckpoint& c, std::string_view log) {
    std::vector<WrittenFile> written;
    std::size_t line_number = 0;
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t end = log.find('\n', at);
        if (end == std::string_view::npos) break;  // cut short by a crash: never acknowledged
        ++line_number;
        const std::string_view line = log.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        if (auto applied = apply_line(c, line, written); !applied)
            return fail(std::move(applied).error().context("checkpoint log line " + std::to_string(line_number)));
    }
    merge_written(c.written, written);
    return {};
}

Result<void> append_to_log(const fs::path& checkpoint_file, std::string_view lines, bool sync) {
    const fs::path log = log_file_of(checkpoint_file);
    const std::string what = "write " + path_key(log);
    process::UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(os_error(what, errno));
    auto live = find_live(checkpoint_file);
    auto written = files::write_all(fd.get(), lines);
    if (written && sync && ::fdatasync(fd.get()) != 0) written = fail(os_error_text(errno));
    struct stat st {};
    if (!written || ::fstat(fd.get(), &st) != 0) {
        // A part of a line may be on disk: the next reader drops it.
        if (live != live_entries().end()) live_entries().erase(live);
        if (!written) return fail(std::move(written).error().context(what));
        return {};
    }
    if (live != live_entries().end()) live->log = id_of(st);
    return {};
}

Result<LiveIndex*> live_index(const fs::path& dir, std::string_view session_id) {
    const fs::path file = TRY(checkpoint_file_path(dir, session_id));
    auto& entries = live_entries();
    auto it = find_live(file);
    if (it != entries.end() && it->base == file_id(file) && it->log == file_id(log_file_of(file))) {
        entries.splice(entries.begin(), entries, it);
        return &entries.front().index;
    }
    if (it != entries.end()) entries.erase(it);
    LiveEntry built = TRY(build_live(session_id, file));
    entries.push_front(std::move(built));
    while (entries.size() > k_live_sessions) entries.pop_back();
    return &entries.front().index;
}

void forget_live_index(const fs::path& checkpoint_file) {
    auto it = find_live(checkpoint_file);
    if (it != live_entries().end()) live_entries().erase(it);
}

}  // namespace brind::threads::detail

namespace brind::threads {

std::string serialize_run_checkpoint(const RunCheckpoint& c) {
    using detail::Ordered;
    Ordered o;
    o["session_id"] = c.session_id;
    o["snapshots"] = Ordered::array();
    for (const auto& s : c.snapshots) o["snapshots"].push_back(detail::snapshot_json(s));
    o["written"] = Ordered::array();
    for (const auto& w : c.written) o["written"].push_back(detail::written_json(w));
    if (!c.restored.empty()) o["restored"] = c.restored;
    return brind::json::to_pretty(o);
}

}  // namespace brind::threads
