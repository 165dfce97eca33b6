#pragma once
// Separate copies of a bridged chat's project: a git worktree per chat under the copies root,
// detached at a commit of the project as it stood (uncommitted work included), with the
// project's ignored files copied in within limits. The agent works in the copy; keep applies
// the copy's changes to the project as a patch, discard throws the copy away. The project's
// working tree, index, HEAD and branches change only when a keep applies its patch.
//
// Lock order: a project's copy lock is taken after the live-session table's lock is released
// (the session checks and the close come first) and is never held while taking another
// project's lock.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/session/session_records.hpp"
#include "jobs/git_runner.hpp"
#include "platform/result.hpp"

namespace brind::bridge {

inline constexpr std::string_view k_bridge_copies_folder = "bridge-copies";
inline constexpr jobs::IgnoredCopyLimits k_copy_ignored_limits{2'000, 104'857'600, 5'242'880};

inline constexpr std::string_view k_unknown_chat_text = "unknown chat";
inline constexpr std::string_view k_copy_needs_git_text =
    "A separate copy needs a git project. Ask the agent to run git init and make a first commit.";
inline constexpr std::string_view k_copy_needs_commit_text = "A separate copy needs at least one commit in this project.";
inline constexpr std::string_view k_no_copy_text = "this chat has no separate copy";
inline constexpr std::string_view k_keep_while_running_text = "Wait for the agent to finish before keeping the changes.";
inline constexpr std::string_view k_discard_while_running_text =
    "Wait for the agent to finish (or press Stop) before discarding the copy.";
inline constexpr std::string_view k_copy_conflict_text =
    "Your project changed in the same places, so the copy's changes could not be applied. The copy is kept.";
inline constexpr std::string_view k_applied_not_removed_text =
    "The changes were applied to your project, but the copy could not be removed: ";

// copy.json, the record of a chat's copy.
struct CopyFile {
    std::filesystem::path project;  // the project folder as the start was given it
    std::string base;               // the starting-point commit
    std::string prefix;             // the project folder inside its repository, no trailing "/"
    std::string worktree;           // "copy-{chat}"; empty in older records, meaning "copy"
    // Set once a keep's patch has been applied, so that a keep whose removal failed is never
    // applied a second time.
    bool applied = false;
};

struct CopyInfo {
    std::string path;  // the work folder
    std::uint64_t changed = 0;
};

// {LOCALAPPDATA or HOME}/BRINDLEMARSH/bridge-copies, or "no app data folder".
Result<std::filesystem::path> bridge_copies_root();
// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool is_copy_chat_id(std::string_view chat);

// The record in `copy_folder` (root/chat), or nothing when there is none, it does not parse,
// or it could aim a removal or a diff outside the copy folder: `worktree` other than empty,
// "copy" or "copy-{chat}", a `prefix` that is absolute or has a ".." segment, a `base` that is
// no commit id. A copy folder that is a symbolic link holds no record either.
std::optional<CopyFile> load_copy_file(const std::filesystem::path& copy_folder);
// The stored form, "project" first; "path contains invalid UTF-8 characters" for such a project.
Result<std::string> copy_file_json(const CopyFile& record);
// The folder inside the copy that stands for the project folder.
std::filesystem::path copy_work_folder(const std::filesystem::path& copy_folder, const CopyFile& record);
// The worktree folder itself: copy_folder/{worktree or "copy"}.
std::filesystem::path copy_worktree_folder(const std::filesystem::path& copy_folder, const CopyFile& record);

// The process-wide lock of a project folder (canonical path, or as given when it cannot be
// resolved); entries live until the program exits.
std::mutex& project_copy_lock(const std::filesystem::path& project);

// Whether `folder` is inside a git repository with at least one commit.
bool bridge_copy_possible(const std::filesystem::path& folder);
// Makes the chat's copy of `folder`, or reports the chat's existing copy. Blocks on git.
Result<CopyInfo> bridge_copy_start(const std::filesystem::path& folder, std::string_view chat);

// A git diff of the copy's whole state against its starting point, limited to the work
// folder, through a scratch index of its own ("status-idx-{pid}-{counter}" in the copy
// folder); textconv filters and external diff programs are off, so a patch carries the bytes.
Result<std::string> diff_copy(const std::filesystem::path& copy_folder, const CopyFile& record,
                              const std::string& extra);
Result<std::vector<std::string>> list_changed_files(const std::filesystem::path& copy_folder, const CopyFile& record);
Result<CopyInfo> copy_status_for(const std::filesystem::path& root, std::string_view chat);
// Takes the worktree out of the project's repository and deletes `copy_folder`, which must be
// a chat's folder right under `root`; symbolic links are removed, never followed. copy.json
// goes last, so a removal that stops half way still leaves the record.
Result<void> remove_copy(const std::filesystem::path& root, const std::filesystem::path& project,
                         const std::filesystem::path& copy_folder, const std::filesystem::path& worktree_folder);

Result<CopyInfo> bridge_copy_status(std::string_view chat);
// The copy's changes against its starting point, as a unified diff with two lines of context
// (binary files are named, not shown), cut after k_copy_diff_bytes.
inline constexpr std::size_t k_copy_diff_bytes = 1u << 20;
Result<std::string> bridge_copy_diff(std::string_view chat);
// Applies the copy's changes to the project and removes the copy; the count of files applied.
Result<std::uint64_t> bridge_copy_keep(const std::string& chat, const BridgeWaits& waits = {});
// Removes the chat's copy; `force` only skips the check that the chat's agent is idle.
Result<void> bridge_copy_discard(const std::string& chat, bool force, const BridgeWaits& waits = {});

}  // namespace brind::bridge
