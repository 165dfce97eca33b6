// The checkpoint file, its lock and the three recordings the file tools make.

#include "threads/run_checkpoint.hpp"

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"
#include "threads/checkpoint_record.hpp"
#include "threads/checkpoint_storage.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace brind::threads {

using detail::path_key;

namespace {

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

Result<RunCheckpoint> load_run_checkpoint(const std::filesystem::path& dir, std::string_view session_id) {
    const auto file = TRY(checkpoint_file_path(dir, session_id));
    const auto log = detail::log_file_of(file);
    const bool has_base = detail::path_exists(file), has_log = detail::path_exists(log);
    RunCheckpoint c{std::string(session_id), {}, {}};
    if (has_base) c = TRY(detail::parse_checkpoint(TRY(files::read_file(file))));
    if (has_log) TRY(detail::replay_log(c, TRY(files::read_file(log))));
    return c;
}

Result<void> save_run_checkpoint(const std::filesystem::path& dir, const RunCheckpoint& c) {
    TRY(detail::make_private_folder(dir));
    const auto file = TRY(checkpoint_file_path(dir, c.session_id));
    detail::forget_live_index(file);
    TRY(files::write_file_atomically(file, serialize_run_checkpoint(c)));
    // The base now holds what the log said; a log left by a crash here replays to the same.
    std::error_code ec;
    std::filesystem::remove(detail::log_file_of(file), ec);
    if (ec) return fail(os_error("delete " + path_key(detail::log_file_of(file)), ec.value()));
    return {};
}

Result<void> compact_run_checkpoint(const std::filesystem::path& dir, std::string_view session_id) {
    std::lock_guard lock(checkpoint_lock());
    const auto file = TRY(checkpoint_file_path(dir, session_id));
    if (!detail::path_exists(detail::log_file_of(file))) return {};
    RunCheckpoint c = TRY(load_run_checkpoint(dir, session_id));
    c.session_id = std::string(session_id);
    return save_run_checkpoint(dir, c);
}

namespace {

// One earlier-state entry for a path the run has none for yet. A copy is written (and synced)
// before the line naming it, so the record never names a blob that is not whole on disk.
Result<FileSnapshot> new_earlier_state(const std::filesystem::path& path, std::size_t position,
                                       const std::filesystem::path& blobs) {
    FileSnapshot entry;
    entry.absolute_path = path_key(path);
    entry.existed = detail::path_exists(path);
    if (!entry.existed) return entry;
    if (auto copy = detail::read_regular_file(path, k_checkpoint_copy_limit)) {
        TRY(detail::make_private_folder(blobs));
        std::string name = std::to_string(position) + ".bin";
        TRY(files::write_file_atomically(blobs / name, copy->bytes));
        entry.blob = std::move(name);
        entry.mode = copy->mode;
    }
    return entry;
}

// New entries of one call, appended together once all their copies are on disk: a failure on
// the way leaves the record as it was.
class PendingEntries {
public:
    PendingEntries(detail::LiveIndex& index, std::filesystem::path file) : index_(index), file_(std::move(file)) {}

    std::size_t next_position() const { return index_.snapshots + added_.size(); }
    // The earlier-state entry the record or this call already has for `key`: whether it has
    // no copy; none when there is none.
    std::optional<bool> earlier(const std::string& key) const {
        if (auto it = index_.earlier.find(key); it != index_.earlier.end()) return it->second;
        for (const auto& s : added_)
            if (s.absolute_path == key && !s.moved_from) return without_copy(s);
        return std::nullopt;
    }
    void add(FileSnapshot entry) {
        lines_ += detail::snapshot_line(next_position(), entry);
        added_.push_back(std::move(entry));
    }
    Result<void> commit() {
        if (!lines_.empty()) TRY(detail::append_to_log(file_, lines_));
        for (auto& s : added_) {
            if (!s.moved_from) index_.earlier.try_emplace(s.absolute_path, without_copy(s));
            ++index_.snapshots;
        }
        return {};
    }
    static bool without_copy(const FileSnapshot& s) {
        return s.existed && !s.blob && !s.content && !s.moved_from && !s.folder;
    }

private:
    detail::LiveIndex& index_;
    std::filesystem::path file_;
    std::vector<FileSnapshot> added_;
    std::string lines_;
};

}  // namespace

Result<std::optional<std::string>> checkpoint_before_change(const std::filesystem::path& dir,
                                                            std::string_view session_id,
                                                            std::span<const std::filesystem::path> paths) {
    std::lock_guard lock(checkpoint_lock());
    TRY(detail::make_private_folder(dir));
    const auto file = TRY(checkpoint_file_path(dir, session_id));
    const auto blobs = detail::blobs_folder_of(file);
    PendingEntries pending(*TRY(detail::live_index(dir, session_id)), file);
    std::vector<std::string> without_copy;
    for (const auto& path : paths) {
        const std::string key = path_key(path);
        std::optional<bool> no_copy = pending.earlier(key);
        if (!no_copy) {
            FileSnapshot entry = TRY(new_earlier_state(path, pending.next_position(), blobs));
            no_copy = PendingEntries::without_copy(entry);
            pending.add(std::move(entry));
        }
        if (*no_copy) without_copy.push_back(key);
    }
    TRY(pending.commit());
    if (without_copy.empty()) return std::optional<std::string>();
    return std::optional<std::string>("Undo cannot put back " + text::join(without_copy, ", ") +
                                      ": no copy was kept (larger than " +
                                      std::to_string(k_checkpoint_copy_limit / 1'048'576) +
                                      " MB, or it could not be read).");
}

Result<void> checkpoint_before_folder_removal(const std::filesystem::path& dir, std::string_view session_id,
                                              std::span<const std::filesystem::path> folders) {
    std::lock_guard lock(checkpoint_lock());
    TRY(detail::make_private_folder(dir));
    const auto file = TRY(checkpoint_file_path(dir, session_id));
    PendingEntries pending(*TRY(detail::live_index(dir, session_id)), file);
    for (const auto& folder : folders) {
        const std::string key = path_key(folder);
        if (pending.earlier(key)) continue;
        FileSnapshot entry;
        entry.absolute_path = key;
        entry.existed = true;
        entry.folder = true;
        pending.add(std::move(entry));
    }
    return pending.commit();
}

Result<void> checkpoint_record_move(const std::filesystem::path& dir, std::string_view session_id,
                                    const std::filesystem::path& from, const std::filesystem::path& to) {
    std::lock_guard lock(checkpoint_lock());
    TRY(detail::make_private_folder(dir));
    const auto file = TRY(checkpoint_file_path(dir, session_id));
    PendingEntries pending(*TRY(detail::live_index(dir, session_id)), file);
    FileSnapshot entry;
    entry.absolute_path = path_key(to);
    entry.moved_from = path_key(from);
    pending.add(std::move(entry));
    return pending.commit();
}

void checkpoint_record_written(const std::filesystem::path& dir, std::string_view session_id,
                               const std::filesystem::path& path) {
    std::lock_guard lock(checkpoint_lock());
    if (!detail::make_private_folder(dir)) return;
    const auto file = checkpoint_file_path(dir, session_id);
    if (!file || !detail::live_index(dir, session_id)) return;
    WrittenFile w;
    w.absolute_path = path_key(path);
    if (auto digest = detail::digest_regular_file(path)) {
        w.present = true;
        w.len = digest->len;
        w.hash = digest->hash;
    } else {
        w.present = detail::path_exists(path);
    }
    (void)detail::append_to_log(*file, detail::written_line(w));
}

}  // namespace brind::threads
