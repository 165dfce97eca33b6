// The checkpoint file, its lock and the three recordings the file tools make.

#include "threads/run_checkpoint.hpp"

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"
#include "threads/checkpoint_storage.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace brind::threads {

namespace bj = brind::json;
using detail::path_key;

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

Result<RunCheckpoint> parse_checkpoint(std::string_view text) {
    const nlohmann::json value = TRY(bj::parse_strict(text));
    auto rec = TRY(bj::RecordReader::open(value, "RunCheckpoint"));
    RunCheckpoint c;
    c.session_id = TRY(rec.required("session_id", bj::read_string));
    c.snapshots = TRY(rec.required("snapshots", read_snapshots));
    c.written = TRY(rec.or_default("written", read_written_list, std::vector<WrittenFile>{}));
    return c;
}

// The load at the start of every recording: the folder first, so a first save can follow.
Result<RunCheckpoint> open_for_change(const std::filesystem::path& dir, std::string_view session_id) {
    TRY(detail::make_private_folder(dir));
    return load_run_checkpoint(dir, session_id);
}

// The earlier state of `path`, added when the run has none yet. A copy is written (and
// synced) before the entry naming it exists, so a saved checkpoint never names a blob that
// is not whole on disk.
Result<const FileSnapshot*> earlier_state(RunCheckpoint& c, const std::filesystem::path& path,
                                          const std::filesystem::path& blobs) {
    const std::string key = path_key(path);
    auto found = std::find_if(c.snapshots.begin(), c.snapshots.end(),
                              [&](const FileSnapshot& s) { return s.absolute_path == key && !s.moved_from; });
    if (found != c.snapshots.end()) return &*found;
    FileSnapshot entry;
    entry.absolute_path = key;
    entry.existed = detail::path_exists(path);
    if (entry.existed) {
        if (auto copy = detail::read_regular_file(path, k_checkpoint_copy_limit)) {
            TRY(detail::make_private_folder(blobs));
            std::string name = std::to_string(c.snapshots.size()) + ".bin";
            TRY(files::write_file_atomically(blobs / name, copy->bytes));
            entry.blob = std::move(name);
            entry.mode = copy->mode;
        }
    }
    c.snapshots.push_back(std::move(entry));
    return &c.snapshots.back();
}

}  // namespace

std::filesystem::path checkpoints_dir(const std::filesystem::path& data_dir) { return data_dir / k_checkpoints_folder; }

std::filesystem::path checkpoints_dir() { return checkpoints_dir(state::app_data_dir()); }

std::mutex& checkpoint_lock() {
    static std::mutex lock;
    return lock;
}

std::uint64_t fnv1a_64(std::string_view bytes, std::uint64_t state) {
    for (unsigned char c : bytes) {
        state ^= c;
        state *= k_fnv_prime;
    }
    return state;
}

bool is_valid_session_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
               ch == '_';
    });
}

Result<std::filesystem::path> checkpoint_file_path(const std::filesystem::path& dir, std::string_view session_id) {
    if (!is_valid_session_id(session_id)) return fail(std::string(k_invalid_session_text));
    return dir / (std::string(session_id) + ".json");
}

Result<std::filesystem::path> checkpoint_blob_path(const std::filesystem::path& checkpoints_dir,
                                                   std::string_view session_id, std::string_view blob) {
    return detail::blob_in(detail::blobs_folder_of(TRY(checkpoint_file_path(checkpoints_dir, session_id))), blob);
}

std::string serialize_run_checkpoint(const RunCheckpoint& c) {
    Ordered o;
    o["session_id"] = c.session_id;
    o["snapshots"] = Ordered::array();
    for (const auto& s : c.snapshots) o["snapshots"].push_back(snapshot_json(s));
    o["written"] = Ordered::array();
    for (const auto& w : c.written) o["written"].push_back(written_json(w));
    return bj::to_pretty(o);
}

Result<RunCheckpoint> load_run_checkpoint(const std::filesystem::path& dir, std::string_view session_id) {
    const auto file = TRY(checkpoint_file_path(dir, session_id));
    if (!detail::path_exists(file)) return RunCheckpoint{std::string(session_id), {}, {}};
    const std::string text = TRY(files::read_file(file));
    return parse_checkpoint(text);
}

Result<void> save_run_checkpoint(const std::filesystem::path& dir, const RunCheckpoint& c) {
    TRY(detail::make_private_folder(dir));
    const auto file = TRY(checkpoint_file_path(dir, c.session_id));
    return files::write_file_atomically(file, serialize_run_checkpoint(c));
}

Result<std::optional<std::string>> checkpoint_before_change(const std::filesystem::path& dir,
                                                            std::string_view session_id,
                                                            std::span<const std::filesystem::path> paths) {
    std::lock_guard lock(checkpoint_lock());
    RunCheckpoint c = TRY(open_for_change(dir, session_id));
    const auto blobs = detail::blobs_folder_of(TRY(checkpoint_file_path(dir, session_id)));
    std::vector<std::string> without_copy;
    for (const auto& path : paths) {
        const FileSnapshot* entry = TRY(earlier_state(c, path, blobs));
        if (entry->existed && !entry->blob && !entry->content && !entry->moved_from)
            without_copy.push_back(entry->absolute_path);
    }
    TRY(save_run_checkpoint(dir, c));
    if (without_copy.empty()) return std::optional<std::string>();
    return std::optional<std::string>("Undo cannot put back " + text::join(without_copy, ", ") +
                                      ": no copy was kept (larger than " +
                                      std::to_string(k_checkpoint_copy_limit / 1'048'576) +
                                      " MB, or it could not be read).");
}

Result<void> checkpoint_record_move(const std::filesystem::path& dir, std::string_view session_id,
                                    const std::filesystem::path& from, const std::filesystem::path& to) {
    std::lock_guard lock(checkpoint_lock());
    RunCheckpoint c = TRY(open_for_change(dir, session_id));
    FileSnapshot entry;
    entry.absolute_path = path_key(to);
    entry.moved_from = path_key(from);
    c.snapshots.push_back(std::move(entry));
    return save_run_checkpoint(dir, c);
}

void checkpoint_record_written(const std::filesystem::path& dir, std::string_view session_id,
                               const std::filesystem::path& path) {
    std::lock_guard lock(checkpoint_lock());
    auto loaded = open_for_change(dir, session_id);
    if (!loaded) return;
    RunCheckpoint& c = *loaded;
    WrittenFile w;
    w.absolute_path = path_key(path);
    if (auto digest = detail::digest_regular_file(path)) {
        w.present = true;
        w.len = digest->len;
        w.hash = digest->hash;
    } else {
        w.present = detail::path_exists(path);
    }
    std::erase_if(c.written, [&](const WrittenFile& old) { return old.absolute_path == w.absolute_path; });
    c.written.push_back(std::move(w));
    (void)save_run_checkpoint(dir, c);
}

}  // namespace brind::threads
