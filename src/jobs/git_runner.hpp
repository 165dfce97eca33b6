#pragma once
// Git for the battles: one git command at a time from an argument vector, never asking for a
// password, and the commit of a work tree's present state made through a scratch index.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace brind::jobs {

using GitEnv = std::vector<std::pair<std::string, std::string>>;

// Standard output of git run in `folder`, or git's trimmed standard error, or "git is not
// available: {reason}" when it cannot be started.
Result<std::string> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                            const GitEnv& env = {});
// The same, as text trimmed of white space.
Result<std::string> git_stdout(const std::filesystem::path& folder, const std::vector<std::string>& args);

// A commit of everything in the project's work tree that is not ignored, on top of `parent`,
// leaving the project's index, branches and files alone; the scratch index lives in
// `scratch` and is gone afterwards.
Result<std::string> commit_starting_point(const std::filesystem::path& project, const std::string& parent,
                                          const std::filesystem::path& scratch);

// Takes the copies "a" and "b" of a battle out of the project's repository and deletes the
// battle folder; every failure on the way is ignored.
void git_worktree_remove(const std::filesystem::path& project, const std::filesystem::path& battle);

}  // namespace brind::jobs
