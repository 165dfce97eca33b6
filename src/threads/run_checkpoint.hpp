#pragma once
// The run checkpoint: before a turn's tools change files, a copy of each file as it was is kept
// beside the chat's checkpoint, so "undo" can put the folder back the way the turn found it.

#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brind::threads {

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

// Puts back every file the checkpoint holds, newest change first; the number put back.
Result<std::uint64_t> restore_run_checkpoint(const std::filesystem::path& checkpoints_dir,
                                             std::string_view session_id);
Result<void> discard_run_checkpoint(const std::filesystem::path& checkpoints_dir, std::string_view session_id);

}  // namespace brind::threads
