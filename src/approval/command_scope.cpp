#include "approval/command_scope.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "approval/safe_command.hpp"
#include "approval/shell_tokens.hpp"
#include "platform/text.hpp"

namespace brind::approval {
namespace fs = std::filesystem;
namespace {

using detail::Places;
using detail::Simple;
using detail::Word;

bool listed(std::string_view name, std::span<const std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Programs that read whatever text they are handed as commands.
constexpr std::string_view k_shells[] = {"sh",  "bash", "dash", "zsh",  "ksh",  "mksh",    "pdksh",
                                         "ash", "fish", "csh",  "tcsh", "yash", "busybox", "rbash"};
constexpr std::string_view k_interpreters[] = {
    "python", "py",   "pypy", "node",  "nodejs", "perl", "ruby", "php",     "lua",       "luajit", "tclsh",
    "wish",   "rscript", "deno", "bun", "awk",   "gawk", "mawk", "nawk",    "pwsh",      "powershell",
    "osascript", "irb", "groovy", "julia", "jshell"};
// Programs that run another program named in their arguments (or code they are given).
constexpr std::string_view k_runners[] = {
    "sudo",   "doas",  "su",       "pkexec", "runuser", "env",      "nohup",   "nice",     "ionice",  "chrt",
    "taskset", "timeout", "time",  "command", "builtin", "exec",    "eval",    "source",   ".",       "xargs",
    "parallel", "watch", "setsid", "stdbuf", "unbuffer", "flock",   "strace",  "ltrace",   "chroot",  "firejail",
    "bwrap",  "systemd-run", "script", "nsenter", "unshare", "valgrind", "gdb"};
// Programs that end or change processes, change permissions or owners, or schedule work.
constexpr std::string_view k_changers[] = {
    "kill",  "pkill", "killall", "skill",   "xkill",  "renice",  "chmod",    "chown",   "chgrp",
    "chattr", "setfacl", "setcap", "umask", "crontab", "at",     "batch",    "atrm",    "systemctl",
    "service", "loginctl", "launchctl", "schtasks", "taskkill"};
// Arguments with which a program runs another program for each file it finds.
constexpr std::string_view k_exec_arguments[] = {"-exec", "-execdir", "-ok", "-okdir", "--exec", "--exec-batch"};

// The program of a word as the lists name it: the last part of a path, lower case, without
// ".exe", and without a version ("python3.11", "node18").
std::string base_program(std::string_view word) {
    if (const auto slash = word.find_last_of('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
    std::string name = detail::program_name(word);
    while (!name.empty() && ((name.back() >= '0' && name.back() <= '9') || name.back() == '.')) name.pop_back();
    return name.empty() ? detail::program_name(word) : name;
}

bool is_assignment(std::string_view word) {
    const auto eq = word.find('=');
    if (eq == 0 || eq == std::string_view::npos) return false;
    for (char c : word.substr(0, eq))
        if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return !(word[0] >= '0' && word[0] <= '9');
}

bool short_cluster_has(std::string_view word, std::string_view letters) {
    return word.size() >= 2 && word[0] == '-' && word[1] != '-' && word.find_first_of(letters, 1) != std::string_view::npos;
}

// A long option or an abbreviation of it ("--deref" for "--dereference-recursive").
bool names_long_option(std::string_view word, std::string_view option) {
    word = word.substr(0, word.find('='));
    return word.size() >= 4 && word.starts_with("--") && option.starts_with(word);
}

// Where an interpreter takes code from its arguments: the short options that carry it and the
// long ones, looked for among the options before the script.
struct InlineCode {
    std::string_view programs;  // separated by spaces
    std::string_view letters;
    std::array<std::string_view, 3> longs;
};

constexpr InlineCode k_inline_code[] = {
    {"python py pypy", "c", {}},
    {"node nodejs bun deno", "ep", {"--eval", "--print", {}}},
    {"perl ruby lua luajit rscript osascript groovy", "eE", {}},
    {"php", "rR", {}},
    {"julia", "eE", {"--eval", "--print", {}}},
    {"pwsh powershell", "cCeE", {"-command", "-encodedcommand", "--command"}},
};

bool runs_inline_code(const std::string& program, std::span<const Word* const> args) {
    if (program == "awk" || program == "gawk" || program == "mawk" || program == "nawk") return true;  // its program is the text
    if (!args.empty() && args[0]->text == "eval") return true;  // "deno eval", "bun eval"
    std::string_view letters;
    std::span<const std::string_view> longs;
    if (listed(program, k_shells)) {
        letters = "c";
        static constexpr std::string_view k_shell_longs[] = {"--command"};
        longs = k_shell_longs;
    } else {
        for (const auto& row : k_inline_code)
            for (auto name : text::split(row.programs, " "))
                if (name == program) {
                    letters = row.letters;
                    longs = row.longs;
                }
    }
    for (const Word* arg : args) {
        const std::string lower = text::ascii_lower(arg->text);
        if (!arg->text.starts_with('-') || arg->text == "--") break;  // the script and its own arguments
        for (auto option : longs)
            if (!option.empty() && (lower == option || lower.starts_with(std::string(option) + "="))) return true;
        if (short_cluster_has(arg->text, letters)) return true;
        if (program.starts_with("py") && short_cluster_has(arg->text, "m")) break;  // the module's own arguments
    }
    return false;
}

// "git -c name=value" and friends before the subcommand set what git runs (pagers, editors,
// hooks, aliases to shell commands).
bool git_sets_its_programs(std::span<const Word* const> args) {
    for (const Word* arg : args) {
        const std::string_view a = arg->text;
        if (!a.starts_with('-')) return false;
        if (a.starts_with("-c") || a.starts_with("--config-env") || a.starts_with("--exec-path")) return true;
    }
    return false;
}

bool names_outside(std::string_view text, const Places& places) {
    return argument_is_risky(text) || touches_git_folder(text) || detail::word_leaves_project(text, places);
}

bool redirect_needs_fresh_consent(const std::string& op, const Word& target, const Places& places) {
    if (target.op || target.pattern) return true;
    if (op != "<" && target.text == "/dev/null") return false;
    if (names_outside(target.text, places)) return true;
    return op != "<" && detail::exists_from_any_base(target.text, places);
}

bool word_needs_fresh_consent(const Word& w, const Places& places) {
    if (listed(w.text, k_exec_arguments)) return true;
    if (w.pattern)
        for (const auto& expanded : detail::expand_pattern(*w.pattern, places))
            if (names_outside(expanded, places)) return true;
    return names_outside(w.text, places);
}

bool simple_needs_fresh_consent(const Simple& simple, Places& places) {
    for (const auto& [op, target] : simple.redirects)
        if (redirect_needs_fresh_consent(op, *target, places)) return true;
    if (simple.words.empty()) return false;
    const std::string& word = simple.words[0]->text;
    if (is_assignment(word)) return true;  // LD_PRELOAD=..., PAGER=sh, NODE_OPTIONS=...
    const std::string program = base_program(word);
    const bool reads_code = listed(program, k_shells) || listed(program, k_interpreters);
    if (simple.after_pipe && (reads_code || listed(program, k_runners))) return true;
    if (listed(program, k_runners) || listed(program, k_changers)) return true;
    const std::span<const Word* const> args(simple.words.data() + 1, simple.words.size() - 1);
    if (reads_code && runs_inline_code(program, args)) return true;
    if (program == "git" && git_sets_its_programs(args)) return true;
    for (const Word* w : simple.words)
        if (word_needs_fresh_consent(*w, places)) return true;
    if (program == "popd" || program == "pop-location") return true;  // a folder the line never named
    if (detail::is_dir_change(program)) {
        // Bare "cd" goes home, "cd -" back to where the shell was, two arguments are dash's.
        if (args.size() != 1 || args[0]->text == "-" || args[0]->pattern) return true;
        detail::enter_folder(args[0]->text, places);
    }
    return false;
}

// Whether one simple command reads folders following the links in them.
bool follows_links(const Simple& simple) {
    if (simple.words.empty()) return false;
    const std::string program = base_program(simple.words[0]->text);
    bool follow = false, recursive = false;
    for (std::size_t i = 1; i < simple.words.size(); ++i) {
        const std::string_view a = simple.words[i]->text;
        if (program == "grep" || program == "egrep" || program == "fgrep") {
            follow = follow || short_cluster_has(a, "R") || names_long_option(a, "--dereference-recursive");
            recursive = follow;
        } else if (program == "rg") {
            follow = follow || short_cluster_has(a, "L") || names_long_option(a, "--follow");
            recursive = true;
        } else if (program == "tree") {
            follow = follow || short_cluster_has(a, "l");
            recursive = true;
        } else if (program == "ls" || program == "dir" || program == "vdir") {
            follow = follow || short_cluster_has(a, "L") || names_long_option(a, "--dereference");
            recursive = recursive || short_cluster_has(a, "R") || names_long_option(a, "--recursive");
        } else if (program == "find") {
            follow = follow || a == "-L" || a == "-follow";
            recursive = true;
        } else if (program == "du") {
            follow = follow || short_cluster_has(a, "L") || names_long_option(a, "--dereference");
            recursive = true;
        }
    }
    return follow && recursive;
}

}  // namespace

std::vector<std::string> command_programs(std::string_view command) {
    std::vector<std::string> out;
    const detail::Tokens tokens = detail::tokenize(command);
    const auto simples = detail::simple_commands(tokens);
    if (!simples) return out;
    for (const Simple& simple : *simples) {
        if (simple.words.empty()) continue;
        const std::string& program = simple.words[0]->text;
        if (std::find(out.begin(), out.end(), program) == out.end()) out.push_back(program);
    }
    return out;
}

bool command_needs_fresh_consent(std::string_view command, const fs::path& project_folder) {
    if (!detail::screen_characters(command)) return true;
    const detail::Tokens tokens = detail::tokenize(command);
    if (!tokens.exact) return true;
    std::optional<Places> places = detail::places_in(project_folder);
    if (!places) return true;
    const auto simples = detail::simple_commands(tokens);
    if (!simples) return true;
    for (const Simple& simple : *simples)
        if (simple_needs_fresh_consent(simple, *places)) return true;
    return reads_through_links_out_of_project(command, project_folder);
}

bool project_links_outside(const fs::path& project_folder) {
    std::error_code ec;
    const fs::path root = fs::canonical(project_folder, ec);
    if (ec) return true;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) return true;
    std::size_t seen = 0;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec || ++seen > k_link_scan_limit) return true;
        if (!it->is_symlink(ec)) continue;
        const fs::path target = fs::canonical(it->path(), ec);
        if (ec) {
            ec.clear();  // a dangling link reads nothing
            continue;
        }
        if (!detail::is_within_root(target, root)) return true;
    }
    return bool(ec);
}

bool reads_through_links_out_of_project(std::string_view command, const fs::path& project_folder) {
    const detail::Tokens tokens = detail::tokenize(command);
    const auto simples = detail::simple_commands(tokens);
    if (!simples) return false;
    const bool reader = std::any_of(simples->begin(), simples->end(), follows_links);
    return reader && project_links_outside(project_folder);
}

}  // namespace brind::approval
