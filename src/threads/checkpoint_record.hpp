#pragma once
// The checkpoint's two files inside the threads module, not for other modules. The base file
// "{session}.json" holds the whole record as it stood at its last compaction; what the run
// recorded since is appended, one JSON object a line, to "{session}.log". A recording then
// costs one short append however long the run is, and the log is folded into the base when
// the run ends.
//
// Lines of the log:
//   {"n":N,"snapshot":{...}}   an entry of `snapshots` at position N
//   {"written":{...}}          the latest state of a path after a change
//   {"restored":N}             the restore finished the entry at position N
// Replaying a line twice changes nothing (a snapshot whose position is already filled is
// skipped), so a crash between writing the base and removing the log loses nothing.

#include "platform/result.hpp"
#include "threads/run_checkpoint.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brind::threads::detail {

// "{session}.log" beside the checkpoint file.
std::filesystem::path log_file_of(const std::filesystem::path& checkpoint_file);

// The base file's text read back, without the log.
Result<RunCheckpoint> parse_checkpoint(std::string_view text);

// One log line (with its newline) for each kind of record.
std::string snapshot_line(std::size_t position, const FileSnapshot& entry);
std::string written_line(const WrittenFile& entry);
std::string restored_line(std::size_t position);

// Folds the log's complete lines into `checkpoint`; a last line cut short by a crash is left
// out. A damaged line before it fails with the reader's error.
Result<void> replay_log(RunCheckpoint& checkpoint, std::string_view log);

// Appends whole lines to the log of `checkpoint_file`, creating it (0600) when it is not there
// yet, and keeps the live index in step; synced unless `sync` is false (a restore's notes of
// progress, which a lost line only makes it do again). The caller holds the checkpoint lock.
Result<void> append_to_log(const std::filesystem::path& checkpoint_file, std::string_view lines, bool sync = true);

// What a recording needs to know of a session's checkpoint, kept between recordings so that
// none reads the whole record again: how many snapshots there are, and which paths have an
// earlier state (and whether it has no copy). Checked against the two files on every use;
// anything else that changed them makes it read them again. The caller holds the lock.
struct LiveIndex {
    std::size_t snapshots = 0;
    // Earlier-state entries by path: true when the entry has no copy of the bytes.
    std::unordered_map<std::string, bool> earlier;
};
// A checkpoint without a base file gets an empty one first, so every recording leaves one.
Result<LiveIndex*> live_index(const std::filesystem::path& checkpoints_dir, std::string_view session_id);
// After the checkpoint's files were removed or replaced wholesale.
void forget_live_index(const std::filesystem::path& checkpoint_file);

}  // namespace brind::threads::detail
