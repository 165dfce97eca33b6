#pragma once
// The run checkpoint: before a turn's tools change files, a copy of each file as it was is kept
// beside the chat's checkpoint, so "undo" can put the folder back the way the turn found it.
//
// One checkpoint per session id in the checkpoints folder: "{session}.json", the record as it
// stood when it was last compacted, "{session}.log", what was recorded since, one line each,
// and a folder of copies "{session}.blobs/{n}.bin". Every change of any checkpoint holds the
// one process-wide checkpoint_lock(); a reader without it still sees whole records, because
// the base file is replaced by a rename and the log only ever gains whole lines.
//
// A restore keeps aside, in "{session}.kept/{time}/", every file the user changed after the
// run before it replaces or removes it; discarding the checkpoint leaves those copies.

#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brind::threads {

inline constexpr std::string_view k_checkpoints_folder = "checkpoints";
inline constexpr std::string_view k_invalid_session_text = "invalid session id";
// Files larger than this get no copy.
inline constexpr std::uint64_t k_checkpoint_copy_limit = 52'428'800;
inline constexpr std::uint64_t k_fnv_offset_basis = 14695981039346656037ull;
inline constexpr std::uint64_t k_fnv_prime = 1099511628211ull;

// The one checkpoints folder of the program: "checkpoints" in the data folder. Every run
// records here and every restore looks here. Nothing is created.
std::filesystem::path checkpoints_dir(const std::filesystem::path& data_dir);
// The same in the data folder fixed at start, for callers that have no services.
std::filesystem::path checkpoints_dir();

// One entry of `snapshots`: the state of a path before its first change in the run, or (with
// `moved_from`) a move the run made to a place where nothing was.
struct FileSnapshot {
    std::string absolute_path;
    bool existed = false;
    std::optional<std::string> content;     // earlier bytes kept inline (never written by recording)
    std::optional<std::string> blob;        // "{n}.bin" in the blobs folder
    std::optional<std::string> moved_from;  // only in a move entry
    std::optional<std::uint32_t> mode;      // permission bits of the copied file
    bool folder = false;                    // an earlier state that was a folder (put back empty)
    bool operator==(const FileSnapshot&) const = default;
};

// The state of a changed file after its latest change.
struct WrittenFile {
    std::string absolute_path;
    bool present = false;
    std::uint64_t len = 0;
    std::uint64_t hash = 0;
    bool operator==(const WrittenFile&) const = default;
};

struct RunCheckpoint {
    std::string session_id;
    std::vector<FileSnapshot> snapshots;
    std::vector<WrittenFile> written;
    // Positions in `snapshots` that a restore already finished, so a retry goes on from there.
    std::vector<std::uint64_t> restored;
    bool operator==(const RunCheckpoint&) const = default;
};

// Held around every load-change-save of a checkpoint, for all sessions at once.
std::mutex& checkpoint_lock();

// 64-bit FNV-1a over `bytes`, continuing from `state` (the offset basis for a fresh hash).
std::uint64_t fnv1a_64(std::string_view bytes, std::uint64_t state = k_fnv_offset_basis);

// 1 to 64 characters, each an ASCII letter, digit, "-" or "_".
bool is_valid_session_id(std::string_view id);

// "{dir}/{session}.json", or "invalid session id".
Result<std::filesystem::path> checkpoint_file_path(const std::filesystem::path& checkpoints_dir,
                                                   std::string_view session_id);
// Where the copy named `blob` of the session's checkpoint is kept: "{dir}/{session}.blobs/{blob}".
// A name that is not a plain file name ("", ".", "..", or holding "/") fails, so a damaged
// checkpoint cannot point a restore or a check at a file elsewhere.
Result<std::filesystem::path> checkpoint_blob_path(const std::filesystem::path& checkpoints_dir,
                                                   std::string_view session_id, std::string_view blob);
// The checkpoint file's text: two-space pretty JSON in field order, no final newline.
std::string serialize_run_checkpoint(const RunCheckpoint& checkpoint);
// A missing file is an empty checkpoint; a malformed one fails with the reader's error. The
// log's records are folded in.
Result<RunCheckpoint> load_run_checkpoint(const std::filesystem::path& checkpoints_dir,
                                          std::string_view session_id);
// Creates the folder (0700), replaces the base file atomically with the whole record and
// removes the log, which the record now holds.
Result<void> save_run_checkpoint(const std::filesystem::path& checkpoints_dir, const RunCheckpoint& checkpoint);
// Folds the log into the base file; done when a run ends. Nothing to do without a log.
Result<void> compact_run_checkpoint(const std::filesystem::path& checkpoints_dir, std::string_view session_id);

// Before a change that creates, replaces or removes these files (absolute paths): keeps what
// is there now. The note, when there is one, tells the model what could not be kept.
Result<std::optional<std::string>> checkpoint_before_change(const std::filesystem::path& checkpoints_dir,
                                                            std::string_view session_id,
                                                            std::span<const std::filesystem::path> paths);

// Before a recursive delete removes these folders: each is put back (empty, its files by their
// own entries) unless the run already has an earlier state for it.
Result<void> checkpoint_before_folder_removal(const std::filesystem::path& checkpoints_dir,
                                              std::string_view session_id,
                                              std::span<const std::filesystem::path> folders);

// Before a move to a place where nothing exists; on an error the move must not happen.
Result<void> checkpoint_record_move(const std::filesystem::path& checkpoints_dir, std::string_view session_id,
                                    const std::filesystem::path& from, const std::filesystem::path& to);

// After a change: what the path holds now. Failures are ignored.
void checkpoint_record_written(const std::filesystem::path& checkpoints_dir, std::string_view session_id,
                               const std::filesystem::path& path);

// A file the user changed after the run, copied before the restore replaced or removed it.
struct KeptAside {
    std::string path;  // where it was
    std::string copy;  // the copy in the kept-aside folder
    bool operator==(const KeptAside&) const = default;
};
struct RestoreOutcome {
    std::uint64_t files = 0;    // files put back, moved back or removed
    std::uint64_t folders = 0;  // empty folders made again
    std::vector<KeptAside> kept_aside;
    std::string kept_in;  // the folder of this restore's copies, when there are any
};

// Puts back every file the checkpoint holds, newest change first. A file that no longer holds
// what the run left there is copied aside first. Each finished entry is noted, so a restore
// that failed goes on from where it stopped when tried again; an entry whose path an entry
// that failed has yet to put back waits for it. With problems: "{n} file(s) could not be put
// back: {problems}" (and the kept-aside sentence), and the checkpoint stays.
Result<RestoreOutcome> restore_run_checkpoint(const std::filesystem::path& checkpoints_dir,
                                              std::string_view session_id);
// How many recorded changes a restore would still go through: 0 for a run that changed no
// file (or without a checkpoint).
Result<std::uint64_t> checkpoint_change_count(const std::filesystem::path& checkpoints_dir,
                                              std::string_view session_id);
// "Changes made after the turn to {paths} were kept aside in {folder}."; empty without any.
std::string kept_aside_sentence(const RestoreOutcome& outcome);
// Removes the checkpoint file, its log and its blobs folder; a checkpoint that is not there
// is no error. Kept-aside copies stay: they are the user's own work.
Result<void> discard_run_checkpoint(const std::filesystem::path& checkpoints_dir, std::string_view session_id);
// Discards every checkpoint in the folder whose session `keep` does not want (the chat is
// gone); the sessions discarded. Files that are no checkpoint's are left alone.
std::vector<std::string> discard_checkpoints_except(const std::filesystem::path& checkpoints_dir,
                                                    const std::function<bool(std::string_view)>& keep);

}  // namespace brind::threads
