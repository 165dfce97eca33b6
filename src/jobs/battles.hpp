#pragma once
// Battles: two agent runs build the same task in two detached git worktrees of the open
// project, copies "a" and "b" in a battle folder under the battles root; keep applies the
// winner's changes to the project, discard throws both away. Battles do not outlive the
// program: the folders of an earlier run are removed at start-up.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobs/git_runner.hpp"
#include "platform/result.hpp"

namespace brind::jobs {

inline constexpr std::uint64_t k_ignored_copy_bytes = 536'870'912;
inline constexpr std::uint64_t k_ignored_copy_files = 5'000;
inline constexpr std::uint64_t k_ignored_file_limit = 52'428'800;
inline constexpr IgnoredCopyLimits k_battle_ignored_limits{k_ignored_copy_files, k_ignored_copy_bytes,
                                                           k_ignored_file_limit};
// The last folder of the battles' root (copies_root_dir).
inline constexpr std::string_view k_battles_folder = "battles";

inline constexpr std::string_view k_battle_needs_project_text = "Open a project first - a battle builds in copies of it.";
inline constexpr std::string_view k_battle_needs_git_text =
    "Build battle needs a git project. Ask the AI to run git init and make a first commit.";
inline constexpr std::string_view k_battle_needs_commit_text = "Build battle needs at least one commit in this project.";
inline constexpr std::string_view k_unknown_battle_text = "unknown battle";
inline constexpr std::string_view k_battle_over_text = "this battle is already over";

struct BattleFile {
    std::filesystem::path project;
    std::string base;
    std::string prefix;
};

bool is_battle_id(std::string_view id);
std::optional<BattleFile> load_battle_file(const std::filesystem::path& battle);
// The record's stored form; "path contains invalid UTF-8 characters" for such a project.
Result<std::string> battle_file_json(const BattleFile& record);
// The folder in a copy that stands for the project folder.
std::filesystem::path battle_work_folder(const std::filesystem::path& battle, char side, const BattleFile& record);

Result<void> remove_battle_worktree(const std::filesystem::path& root, std::string_view id);
void remove_battle_worktrees(std::vector<std::string> ids, std::filesystem::path root);
// Removes every battle folder left by an earlier run, on a thread of its own.
void start_battle_cleanup();

// The folder a preview host "battle-{id}-{side}.localhost" serves, or nothing.
std::optional<std::filesystem::path> battle_side_folder(std::string_view host);

struct BattleStart {
    std::string id;
    std::string a, b;
};
// A new battle id: "b", the wall clock in milliseconds, a process-wide counter.
std::string next_battle_id();
Result<BattleStart> battle_start_blocking(const std::filesystem::path& project, const std::filesystem::path& root,
                                          const std::string& id);
// The count of files the winner changed.
Result<std::uint64_t> battle_keep_blocking(const std::filesystem::path& root, std::string_view id,
                                           std::string_view winner);
std::string battle_conflict_error(std::string_view git_error);

}  // namespace brind::jobs
