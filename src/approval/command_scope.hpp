#pragma once
// What a "yes" to a command may cover. A command that reaches past the project, overwrites a
// file through a redirect, hands text to a shell or an interpreter, runs inline code, or
// changes processes, permissions or schedules must be asked about every time; any other
// remembered answer covers the programs the command ran, not every command. Also the readers
// that follow links, which read outside the project through a link inside it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brind::approval {

// The programs the line runs, as written, each once, in order of first use; git with its
// subcommand ("git commit").
std::vector<std::string> command_programs(std::string_view command);

// Whether the user's answer to the command may be given only for this one run: the command
// names a path outside the project (or in its .git folder), redirects into a file that is
// already there, pipes into a shell, an interpreter or a program runner, runs inline code
// ("bash -c", "python3 -c", "node -e", "find -exec", "git -c"), sets variables for the
// program, runs through a wrapper such as sudo, env or xargs, or kills processes or changes
// permissions or schedules. A line that cannot be read exactly counts too.
bool command_needs_fresh_consent(std::string_view command, const std::filesystem::path& project_folder);

// Whether the line may read outside the project: a word, an expanded pattern, a redirect or a
// "cd" target that reaches outside through what is on disk (the project's links included),
// or a reader that follows links out of it.
bool command_reads_outside(std::string_view command, const std::filesystem::path& project_folder);

// Whether the project holds a link whose real path leaves it. The walk does not follow links
// and stops at k_link_scan_limit entries: a project larger than that counts as holding one.
bool project_links_outside(const std::filesystem::path& project_folder);
inline constexpr std::size_t k_link_scan_limit = 200'000;

// Whether the line runs a reader that follows links into folders (grep -R, rg -L/--follow,
// tree -l, ls -LR, find -L, du -L) while the project holds a link that leaves it.
bool reads_through_links_out_of_project(std::string_view command, const std::filesystem::path& project_folder);

}  // namespace brind::approval
