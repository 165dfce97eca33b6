#pragma once
// What the gate asks git about the repository a project folder is in, before the git tools
// stage or commit there: where the repository's top is (a repository above the project holds
// files that are not the project's), and whether a commit runs hooks (code of the repository
// that runs with the commit). Both run git itself in the folder, as the tools will.

#include <filesystem>
#include <optional>

#include "platform/runtime.hpp"

namespace brind::approval {

// The real path of `git rev-parse --show-toplevel` in the folder; nothing when the folder is
// in no work tree (or git cannot say).
std::optional<std::filesystem::path> git_toplevel(const std::filesystem::path& folder, const runtime::CancelToken& stop);

// Whether the folder's repository lies above it: its top is a proper ancestor of the folder.
std::optional<std::filesystem::path> repository_above(const std::filesystem::path& folder,
                                                      const runtime::CancelToken& stop);

// Whether a commit in the folder runs hooks: core.hooksPath is set, or the hooks folder holds
// an executable file that is not one of git's ".sample" files.
bool git_commit_runs_hooks(const std::filesystem::path& folder, const runtime::CancelToken& stop);

}  // namespace brind::approval
