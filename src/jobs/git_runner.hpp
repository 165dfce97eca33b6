#pragma once
// Git for the battles and the bridged chats' separate copies: one git command at a time from
// an argument vector, never asking for a password; the commit of a work tree's present state
// made through a scratch index; the root folder the copies live under and the copy of a
// project's ignored files into a copy.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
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

// The arguments of a diff of the index against `base`, limited to the folder git runs in, the
// same whatever the user's configuration sets: paths from the top of the repository with "a/"
// and "b/", no colour, no external diff program and no textconv filter (a patch made through
// one would carry the converted text, which git apply then refuses). `extra` is
// "--name-only" or "--binary".
std::vector<std::string> staged_diff_args(const std::string& extra, const std::string& base);

// {LOCALAPPDATA or HOME}/BRINDLEMARSH/{folder}: "battles", "bridge-copies". An empty or
// relative LOCALAPPDATA counts as unset, and a root that is still not absolute gives "no app
// data folder": removals under a relative root would reach into the program's current folder.
Result<std::filesystem::path> copies_root_dir(std::string_view folder);

// How much of a project's ignored files one copy takes: files, bytes in all, bytes of one file.
struct IgnoredCopyLimits {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t file_bytes = 0;
};

// Dependency and build folders a copy never enters (compared ignoring ASCII case), and ".git".
bool is_skipped_folder_name(std::string_view name);

// Copies the files the project's repository ignores (they are in no commit) from `project`
// into the copy's `work` folder, within `limits`; skipped folders, symbolic links and other
// special files stay out. Failures leave the copy without the files concerned.
void copy_ignored_into(const std::filesystem::path& project, const std::filesystem::path& work,
                       const IgnoredCopyLimits& limits);

}  // namespace brind::jobs
