#pragma once
// Temporary files that a killed writer leaves beside the program's stores. The atomic writer
// writes "{name}.{pid}.{counter}.tmp" and renames it over the target; a process that dies
// between the two leaves the temporary file behind, and nothing else ever removes it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace brind::state {

// Removes, in each of `folders` (not in folders below them), every regular file (symbolic
// links are not followed) whose name is exactly an atomic-write temporary name, whose writer
// is not `own_pid` and whose last change lies before `started`, the start of this process:
// a file written since may belong to another copy of the program still at work. Folders that
// cannot be listed are skipped. Returns the paths removed.
std::vector<std::filesystem::path> remove_leftover_temp_files(std::span<const std::filesystem::path> folders,
                                                              std::uint64_t own_pid,
                                                              std::chrono::system_clock::time_point started);

}  // namespace brind::state
