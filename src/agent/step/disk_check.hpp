#pragma once
// Before a run in a project finishes: are the files it changed on disk the way it left them,
// and do the files its summary names exist? Edits get lost (a later command reverts a file, a
// restore undoes it, the model claims a file it never wrote); the run checkpoint records the
// size and hash of what the run left, so the check can tell.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/step/finish_checks.hpp"

namespace brind::agent {

// The file paths the summary names between backticks, made absolute against `project`, in
// order and without repeats. Names without a folder, URLs, patterns and options are left
// alone: they are too often not paths.
std::vector<std::string> summary_file_names(std::string_view summary, const std::filesystem::path& project);

// Writes the record's changed_files; nothing when the run has no checkpoint.
CheckOutcome final_disk_check(const StepContext& context, RunWorkRecord& record, std::string_view summary);

}  // namespace brind::agent
