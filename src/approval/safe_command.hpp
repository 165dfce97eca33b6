#pragma once
// Decides whether a shell command may run without asking at the "auto" level: only plain
// read-only or build commands inside the project, judged word by word as bash would run
// them. Anything the tokenizer cannot judge exactly is not safe.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brind::approval {

// The built-in skill files a project may hold unchanged (relative path to their bytes).
// Empty: no script counts as built in, so running one is never safe.
using BuiltinFileLookup = std::function<std::optional<std::string>(std::string_view relative_path)>;

bool is_safe_to_autorun(std::string_view command, const std::filesystem::path& project_folder,
                        const BuiltinFileLookup& builtin_files = {});

// Whether `shell` reads a line as the safe-command test does: its real program (links
// resolved) is bash, dash or sh. Under any other shell no command runs without asking.
bool shell_reads_lines_as_judged(const std::filesystem::path& shell);

// The command's words, quotes removed, with the operators ("&&", "|", ";", ">", ">>", ...)
// as words of their own.
std::vector<std::string> split_shell_words(std::string_view command);

// Whether one word reaches outside the project or into secrets.
bool argument_is_risky(std::string_view word);

// Whether the word, split at every "/" and "\", has a piece ".git" in any ASCII case.
bool touches_git_folder(std::string_view word);

// The allow-list: whether one simple command (program and arguments, redirections removed)
// is a known read-only or project-local use of its program.
bool simple_command_is_allowed(std::span<const std::string> words, const std::filesystem::path& project_folder,
                               const BuiltinFileLookup& builtin_files = {});

// `args` begin with the install subcommand: every later argument is a flag, none of them
// makes the install global, and "--ignore-scripts" keeps downloaded install scripts from
// running.
bool install_args_are_flags_only(std::span<const std::string> args);

// `args` begin with "remote": whether any later argument is something other than "-v".
bool git_remote_args_change(std::span<const std::string> args);

// Whether project_folder/node_modules/.bin/{tool} (or "{tool}.cmd") is a regular file.
bool npx_tool_is_local(const std::filesystem::path& project_folder, std::string_view tool);

enum class AssetMatch { match, mismatch, not_an_asset };

// Compares a file with the built-in asset of its name (line ends aside).
AssetMatch file_matches_builtin_asset(const std::filesystem::path& path, const BuiltinFileLookup& builtin_files);

// Whether `script` is an unchanged built-in asset and every built-in asset beside it is too.
bool builtin_script_is_unchanged(const std::filesystem::path& project_folder, std::string_view script,
                                 const BuiltinFileLookup& builtin_files);

}  // namespace brind::approval
