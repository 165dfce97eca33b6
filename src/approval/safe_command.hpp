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

// The command's words, quotes removed, with the operators ("&&", "|", ";", ">", ">>", ...)
// as words of their own.
std::vector<std::string> split_shell_words(std::string_view command);

// Whether one word reaches outside the project or into secrets.
bool argument_is_risky(std::string_view word);

// Whether the word, split at every "/" and "\", has a piece ".git" in any ASCII case.
bool touches_git_folder(std::string_view word);

bool simple_command_is_allowed(std::span<const std::string> words, const std::filesystem::path& project_folder,
                               const BuiltinFileLookup& builtin_files = {});

}  // namespace brind::approval
