#pragma once
// How the approval module reads a shell line: the tokenizer that splits it as bash and dash
// do (and says when they could read it otherwise), the simple commands of the line, and the
// folders a line may be working in while it runs. Shared by the safe-command test and the
// test of what a remembered answer may cover; not for other modules.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brind::approval::detail {

struct Word {
    std::string text;
    bool op = false;
    // The text as a glob pattern (quoted pattern characters escaped), when it has an unquoted
    // "*", "?" or "[".
    std::optional<std::string> pattern;
};

struct Tokens {
    std::vector<Word> words;
    bool exact = true;  // false: a shell could read the text as other words
};

Tokens tokenize(std::string_view command);

// False when the raw text holds a substitution, a group, a line break or an unquoted
// parenthesis: the shell would run more than its words show.
bool screen_characters(std::string_view command);

// One simple command of a line: its words (operators removed) and its redirections, each
// with the operator ("<", ">", ">>") and the word after it; `after_pipe` when a "|" led to it.
struct Simple {
    std::vector<const Word*> words;
    std::vector<std::pair<std::string, const Word*>> redirects;
    bool after_pipe = false;
};

// The simple commands of the words, in order, empty ones included; nothing when a
// redirection has no word after it. The result points into `tokens`.
std::optional<std::vector<Simple>> simple_commands(const Tokens& tokens);

// The folders a command may be working in: the project, and every folder a "cd" so far may
// have entered (a failed "cd" leaves the earlier one).
struct Places {
    std::filesystem::path root;  // canonical project folder
    std::vector<std::filesystem::path> bases;
};

// The places of a line run in `project_folder`; nothing when the folder cannot be resolved.
std::optional<Places> places_in(const std::filesystem::path& project_folder);

// The texts of a word that may name a path: the word, a PowerShell "-Param:value" value, the
// segments around "=", and the value glued to a short option ("-f/etc/x" reads /etc/x).
std::vector<std::string> path_candidates(std::string_view word);

bool is_within_root(const std::filesystem::path& p, const std::filesystem::path& root);

// Whether the word, taken as a path from any working folder, reaches outside the project or
// into its .git folder through what exists on disk (links included).
bool word_leaves_project(std::string_view word, const Places& places);

// Whether the text names something that is there (a link counts, wherever it leads) from any
// working folder.
bool exists_from_any_base(const std::string& text, const Places& places);

// What a pattern word expands to from each working folder, as the shell would pass it on.
std::vector<std::string> expand_pattern(const std::string& pattern, const Places& places);

bool is_dir_change(std::string_view program);

// After a "cd" to `arg`, the folders it may have entered join the working folders.
void enter_folder(const std::string& arg, Places& places);

// The program name as the allow-list compares it: ASCII lower case, one trailing ".exe",
// ".cmd" or ".bat" removed.
std::string program_name(std::string_view program);

// Whether `word` is the long option `option` or an abbreviation of it ("--deref" for
// "--dereference-recursive"), with or without "=value".
bool names_long_option(std::string_view word, std::string_view option);

}  // namespace brind::approval::detail
