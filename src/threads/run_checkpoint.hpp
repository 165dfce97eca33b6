#pragma once
// The run checkpoint: before a turn's tools change files, a copy of each file as it was is kept
// beside the chat's checkpoint, so "undo" can put the folder back the way the turn found it.
//
// One checkpoint per session id in the checkpoints folder: "{session}.json" and a folder of
// copies "{session}.blobs/{n}.bin". Every load-change-save of any checkpoint holds the one
// process-wide checkpoint_lock(); a reader without it still sees a whole file, because saving
// replaces the file by a rename.

#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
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
// A missing file is an empty checkpoint; a malformed one fails with the reader's error.
Result<RunCheckpoint> load_run_checkpoint(const std::filesystem::path& checkpoints_dir,
                                          std::string_view session_id);
// Creates the folder (0700) and replaces the file atomically.
Result<void> save_run_checkpoint(const std::filesystem::path& checkpoints_dir, const RunCheckpoint& checkpoint);

// Before a change that creates, replaces or removes these files (absolute paths): keeps what
// is there now. The note, when there is one, tells the model what could not be kept.
Result<std::optional<std::string>> checkpoint_before_change(const std::filesystem::path& checkpoints_dir,
                                                            std::string_view session_id,
                                                            std::span<const std::filesystem::path> paths);

// Before a move to a place where nothing exists; on an error the move must not happen.
Result<void> checkpoint_record_move(const std::filesystem::path& checkpoints_dir, std::string_view session_id,
                                    const std::filesystem::path& from, const std::filesystem::path& to);

// After a change: what the path holds now. Failures are ignored.
void checkpoint_record_written(const std::filesystem::path& checkpoints_dir, std::string_view session_id,
                               const std::filesystem::path& path);

// Puts back every file the checkpoint holds, newest change first; the number put back. With
// problems: "{n} file(s) could not be put back: {problems}", and the checkpoint stays.
Result<std::uint64_t> restore_run_checkpoint(const std::filesystem::path& checkpoints_dir,
                                             std::string_view session_id);
// Removes the checkpoint file and its blobs folder; a checkpoint that is not there is no error.
Result<void> discard_run_checkpoint(const std::filesystem::path& checkpoints_dir, std::string_view session_id);

}  // namespace brind::threads
