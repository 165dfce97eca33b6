#include "approval/command_scope.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "approval/safe_command.hpp"
#include "approval/sed_lines.hpp"
#include "approval/shell_tokens.hpp"
#include "platform/text.hpp"

namespace brind::approval {
namespace fs = std::filesystem;
namespace {

using detail::Places;
using detail::Simple;
using detail::Word;
using detail::names_long_option;
using detail::sed_needs_fresh_consent;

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

// How an interpreter reads its arguments: the short options and long ones that carry code,
// and those that take the next word as their value (so that word is not the script). A short
// option that takes a value ends its cluster: "-Wc" is -W with the value "c".
struct Interpreter {
    std::string_view programs;      // separated by spaces
    std::string_view code_letters;  // "-c CODE"
    std::array<std::string_view, 3> code_longs;
    std::string_view value_letters;       // "-W VALUE"
    std::array<std::string_view, 12> value_longs;  // "--require VALUE"
    std::string_view module_letter;       // python's "-m": the rest are the module's arguments
};

constexpr Interpreter k_interpreter_table[] = {
    {"sh bash dash zsh ksh mksh pdksh ash fish csh tcsh yash busybox rbash", "c", {"--command"}, "oO",
     {"--rcfile", "--init-file"}, ""},
    {"python py pypy", "c", {}, "WXQ", {"--check-hash-based-pycs"}, "m"},
    {"node nodejs", "ep", {"--eval", "--print"}, "rC",
     {"--require", "--import", "--loader", "--experimental-loader", "--conditions", "--title", "--env-file",
      "--input-type", "--stack-size", "--inspect-port", "--redirect-warnings", "--experimental-config-file"},
     ""},
    {"bun", "ep", {"--eval", "--print"}, "rc",
     {"--preload", "--require", "--import", "--cwd", "--env-file", "--config", "--tsconfig-override", "--define",
      "--loader", "--conditions", "--port"},
     ""},
    {"deno", "", {}, "cL", {"--config", "--import-map", "--env-file", "--location", "--seed", "--v8-flags", "--cert",
                           "--lock", "--log-level"},
     ""},
    {"perl", "eE", {}, "IMm", {}, ""},
    {"ruby irb", "e", {}, "IrCE", {"--encoding", "--enable", "--disable", "--dump"}, ""},
    {"php", "rRBE", {}, "dcztSfF", {}, ""},
    {"lua luajit", "e", {}, "l", {}, ""},
    {"rscript groovy", "eE", {}, "", {}, ""},
    {"osascript", "e", {}, "ls", {}, ""},
    {"julia", "eE", {"--eval", "--print"}, "LJCtpM", {"--load", "--sysimage", "--threads", "--procs"}, ""},
};

const Interpreter* interpreter_of(std::string_view program) {
    for (const auto& row : k_interpreter_table)
        for (auto name : text::split(row.programs, " "))
            if (name == program) return &row;
    return nullptr;
}

bool names_long(std::span<const std::string_view> longs, std::string_view lower) {
    for (auto option : longs)
        if (!option.empty() && (lower == option || (lower.starts_with(option) && lower[option.size()] == '=')))
            return true;
    return false;
}

// A script name that reads the program from standard input.
bool names_standard_input(std::string_view script) {
    return script == "-" || script == "/dev/stdin" || script.starts_with("/dev/fd/") ||
           script.starts_with("/proc/self/fd/");
}

// Whether an interpreter's words run anything but a file of the project: code in an option,
// code from standard input, or a script that is not there (the option table may not know
// an option whose value then stands where the script does).
bool runs_inline_code(const std::string& program, std::span<const Word* const> args, const Places& places) {
    if (program == "awk" || program == "gawk" || program == "mawk" || program == "nawk") return true;  // its program is the text
    if (!args.empty() && args[0]->text == "eval") return true;  // "deno eval", "bun eval"
    if (program == "pwsh" || program == "powershell") {
        for (const Word* arg : args) {
            const std::string lower = text::ascii_lower(arg->text);
            if (!arg->text.starts_with('-')) break;
            if (names_long(std::array<std::string_view, 3>{"-command", "-encodedcommand", "--command"}, lower) ||
                short_cluster_has(arg->text, "cCeE"))
                return true;
        }
        return false;
    }
    const Interpreter* row = interpreter_of(program);
    if (!row) return false;
    const bool shell = listed(program, k_shells);
    bool subcommand_taken = !(program == "deno" || program == "bun");
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i]->text;
        const bool option = a.size() >= 2 && (a[0] == '-' || (shell && a[0] == '+'));
        if (a == "--") {
            if (i + 1 >= args.size()) return false;
            return names_standard_input(args[i + 1]->text) || !detail::exists_from_any_base(args[i + 1]->text, places);
        }
        if (option && a.starts_with("--")) {
            const std::string lower = text::ascii_lower(a);
            if (names_long(row->code_longs, lower)) return true;
            for (auto value : row->value_longs)
                if (!value.empty() && lower == value) ++i;
            continue;
        }
        if (option) {
            for (std::size_t k = 1; k < a.size(); ++k) {
                if (row->code_letters.find(a[k]) != std::string_view::npos) return true;
                if (row->module_letter.find(a[k]) != std::string_view::npos) return false;
                if (row->value_letters.find(a[k]) != std::string_view::npos) {
                    if (k + 1 == a.size()) ++i;
                    break;
                }
            }
            continue;
        }
        // The first word that is not an option: the script, or the subcommand of deno and bun.
        if (!subcommand_taken) {
            subcommand_taken = true;
            if (a == "run" || a == "test") {
                // "bun run NAME" runs the package script NAME, as "npm run" does.
                if (program == "bun" && a == "run" && i + 1 < args.size() && !args[i + 1]->text.starts_with('-') &&
                    !names_standard_input(args[i + 1]->text) && !detail::exists_from_any_base(args[i + 1]->text, places))
                    return false;
                continue;
            }
        }
        return names_standard_input(a) || args[i]->pattern || !detail::exists_from_any_base(std::string(a), places);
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

// The index of git's subcommand in `args` (args.size() when there is none).
std::size_t git_subcommand_at(std::span<const Word* const> args) {
    std::size_t i = 0;
    while (i < args.size() && args[i]->text.starts_with('-')) {
        const std::string_view a = args[i]->text;
        const bool takes_value = a == "-C" || a == "-c" || a == "--git-dir" || a == "--work-tree" ||
                                 a == "--namespace" || a == "--config-env";
        i += takes_value ? 2 : 1;
    }
    return std::min(i, args.size());
}

// "git config" that sets, adds, removes or edits a value: what git then runs (aliases to
// shell commands, core.fsmonitor, diff.external, hooks paths) is the new value's to say.
bool git_config_writes(std::span<const Word* const> args) {
    static constexpr std::string_view k_reads[] = {"--get", "--get-all", "--get-regexp", "--get-urlmatch", "-l",
                                                   "--list", "--get-color", "--get-colorbool", "--show-origin",
                                                   "--show-scope", "--name-only", "-z", "--null"};
    static constexpr std::string_view k_valued[] = {"-f", "--file", "--blob", "--type", "--default", "--comment"};
    std::size_t operands = 0;
    bool reads = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i]->text;
        if (a.starts_with('-')) {
            if (listed(a, k_valued)) ++i;
            else if (listed(a.substr(0, a.find('=')), k_reads)) reads = true;
            else if (!a.starts_with("--global") && !a.starts_with("--system") && !a.starts_with("--local") &&
                     !a.starts_with("--worktree") && !a.starts_with("--file=") && !a.starts_with("--type=") &&
                     !a.starts_with("--includes") && !a.starts_with("--no-includes"))
                return true;  // --add, --unset, --replace-all, --edit, --rename-section, ...
            continue;
        }
        if (operands == 0 && (a == "get" || a == "list")) reads = true;
        else if (operands == 0 && !reads && (a == "set" || a == "unset" || a == "edit" || a == "rename-section" ||
                                             a == "remove-section"))
            return true;
        ++operands;
    }
    return !reads && operands >= 2;
}

bool exists(std::string_view path, const Places& places) {
    return detail::exists_from_any_base(std::string(path), places);
}

// The operands of a file program's words ("--" ends the options), with the value of
// `target_option` ("-t DIR", "--target-directory=DIR") kept apart; `valued` options take the
// next word.
struct Operands {
    std::vector<std::string_view> words;
    std::optional<std::string_view> target;
};

Operands operands_of(std::span<const Word* const> args, std::span<const std::string_view> valued) {
    Operands out;
    bool options = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i]->text;
        if (options && a == "--") {
            options = false;
            continue;
        }
        if (options && a.size() >= 2 && a[0] == '-') {
            const bool target_next = a == "-t" || a == "--target-directory";
            if (a.starts_with("--target-directory=")) out.target = a.substr(a.find('=') + 1);
            else if (a.starts_with("-t") && a.size() > 2 && a[1] != '-') out.target = a.substr(2);
            if ((target_next || listed(a, valued)) && i + 1 < args.size()) {
                if (target_next) out.target = args[i + 1]->text;
                ++i;
            }
            continue;
        }
        out.words.push_back(a);
    }
    return out;
}

// The value of an option spelled "-o FILE", "-oFILE", "--output FILE" or "--output=FILE"
// (`letter` may also end a cluster of short options: "-uo FILE").
std::vector<std::string_view> option_values(std::span<const Word* const> args, char letter, std::string_view long_name) {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i]->text;
        const std::string_view next = i + 1 < args.size() ? std::string_view(args[i + 1]->text) : std::string_view();
        if (!long_name.empty() && names_long_option(a, long_name)) {
            if (a.find('=') != std::string_view::npos) out.push_back(a.substr(a.find('=') + 1));
            else out.push_back(next);
        } else if (letter && a.size() >= 2 && a[0] == '-' && a[1] != '-') {
            const auto at = a.find(letter, 1);
            if (at == std::string_view::npos) continue;
            out.push_back(at + 1 < a.size() ? a.substr(at + 1) : next);
        }
    }
    return out;
}

bool any_exists(const std::vector<std::string_view>& paths, const Places& places) {
    return std::ranges::any_of(paths, [&](std::string_view p) { return !p.empty() && exists(p, places); });
}

bool has_word(std::span<const Word* const> args, std::initializer_list<std::string_view> words) {
    for (const Word* w : args)
        for (auto word : words)
            if (w->text == word || (word.starts_with("--") && w->text.starts_with(std::string(word) + "="))) return true;
    return false;
}

// Whether one of `words` is `option`: a long option as written or abbreviated, with its value
// after "=" or in the next word; an option of one dash and several letters ("-TT") exactly.
bool has_option(std::span<const Word* const> args, std::span<const std::string_view> options) {
    for (const Word* w : args)
        for (auto option : options) {
            if (option.empty()) continue;
            if (option.starts_with("--") ? names_long_option(w->text, option) : w->text == option) return true;
        }
    return false;
}

// Whether a cluster of short options ("-avze") holds one of `letters` before a letter that
// takes the rest of the word as its value.
bool cluster_has(std::string_view word, std::string_view letters, std::string_view value_letters = {}) {
    if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
    for (std::size_t k = 1; k < word.size(); ++k) {
        if (letters.find(word[k]) != std::string_view::npos) return true;
        if (value_letters.find(word[k]) != std::string_view::npos) return false;
    }
    return false;
}

// Options that name a program, pager, editor, shell or command for the program to run.
struct ProgramOption {
    std::string_view programs;  // separated by spaces
    std::string_view letters;   // short options: "-P PAGER", "-PPAGER", "-avze ssh"
    std::array<std::string_view, 7> longs;
};

constexpr ProgramOption k_program_options[] = {
    {"sort", "", {"--compress-program"}},
    {"rg", "", {"--pre"}},
    {"tar", "IF",
     {"--to-command", "--use-compress-program", "--compress-program", "--info-script", "--new-volume-script",
      "--rsh-command", "--rmt-command"}},
    {"cpio", "", {"--rsh-command"}},
    {"zip", "", {"-TT", "--unzip-command"}},
    {"rsync", "e", {"--rsh", "--rsync-path"}},
    {"scp sftp", "SDF", {}},
    {"ssh", "F", {}},
    {"man", "PH", {"--pager", "--html", "--browser"}},
    {"split", "", {"--filter"}},
    {"fd fdfind", "xX", {"--exec", "--exec-batch"}},
    {"fzf", "", {"--preview", "--bind"}},
    {"wget", "", {"--use-askpass"}},
    {"sdiff diff3", "", {"--diff-program"}},
    {"nc ncat netcat", "ec", {"--exec", "--sh-exec", "--lua-exec"}},
    {"make gmake", "", {"--eval"}},
};

// The same for git's subcommands ("git rebase --exec CMD").
constexpr ProgramOption k_git_program_options[] = {
    {"rebase", "x", {"--exec"}},
    {"difftool", "x", {"--extcmd"}},
    {"grep", "O", {"--open-files-in-pager"}},
    {"clone", "u", {"--upload-pack"}},
    {"fetch pull ls-remote archive", "", {"--upload-pack", "--exec"}},
    {"push", "", {"--receive-pack", "--exec"}},
    {"send-email", "", {"--sendmail-cmd", "--smtp-server"}},
};

bool names_program_by_option(std::span<const ProgramOption> table, std::string_view program,
                             std::span<const Word* const> args) {
    for (const auto& row : table) {
        bool ours = false;
        for (auto name : text::split(row.programs, " ")) ours = ours || name == program;
        if (!ours) continue;
        if (has_option(args, row.longs)) return true;
        for (const Word* w : args)
            if (!row.letters.empty() && cluster_has(w->text, row.letters)) return true;
    }
    return false;
}

// Shell built-ins that set variables or aliases for the commands after them.
bool sets_variables_for_later(const std::string& program, std::span<const Word* const> args) {
    if (program == "alias") return true;
    static constexpr std::string_view k_setters[] = {"export", "declare", "typeset", "readonly", "local"};
    return listed(program, k_setters) &&
           std::ranges::any_of(args, [](const Word* w) { return is_assignment(w->text); });
}

// Options, variables and subcommands with which a program runs another program of the line's
// choosing: a compressor, a remote shell, a pager, a command per file, a filter.
bool runs_a_named_program(const std::string& program, std::span<const Word* const> args) {
    if (names_program_by_option(k_program_options, program, args)) return true;
    if (program == "tar" &&
        std::ranges::any_of(args, [](const Word* w) { return w->text.starts_with("--checkpoint-action=exec"); }))
        return true;
    if (program == "ssh" || program == "scp" || program == "sftp") {
        // "-o ProxyCommand=...", "-o LocalCommand=...", "-oKnownHostsCommand ...", "Match exec".
        for (auto value : option_values(args, 'o', "")) {
            const std::string lower = text::ascii_lower(value);
            if (lower.find("command") != std::string::npos || lower.find("exec") != std::string::npos) return true;
        }
        return false;
    }
    // "make CC=./x.sh": a variable on make's line may be the program a recipe runs.
    if (program == "make" || program == "gmake")
        return std::ranges::any_of(args, [](const Word* w) { return is_assignment(w->text); });
    if (program == "socat")
        return std::ranges::any_of(args, [](const Word* w) {
            const std::string lower = text::ascii_lower(w->text);
            return lower.starts_with("exec:") || lower.starts_with("system:") ||
                   lower.find(",exec:") != std::string::npos || lower.find(",system:") != std::string::npos;
        });
    if (program == "git") {
        const std::size_t at = git_subcommand_at(args);
        if (at >= args.size()) return false;
        const std::string_view sub = args[at]->text;
        const auto rest = args.subspan(at + 1);
        if (sub == "filter-branch" || sub == "filter-repo") return true;
        if ((sub == "bisect" && has_word(rest, {"run"})) || (sub == "submodule" && has_word(rest, {"foreach"})))
            return true;
        return names_program_by_option(k_git_program_options, sub, rest);
    }
    return false;
}

// Editors and pagers that run commands given on their command line.
bool runs_editor_commands(const std::string& program, std::span<const Word* const> args) {
    if (program == "ex" || program == "ed") return true;
    static constexpr std::string_view k_vims[] = {"vi", "vim", "nvim", "view", "vimdiff", "gvim", "rvim", "evim"};
    if (listed(program, k_vims))
        return std::ranges::any_of(args, [](const Word* w) {
            const std::string_view a = w->text;
            return a.starts_with('+') || a == "-c" || a == "--cmd" || a == "-S" || a == "-s" || a == "-e" || a == "-E" ||
                   a.starts_with("-c");
        });
    if (program == "less" || program == "more" || program == "most")
        return std::ranges::any_of(args, [](const Word* w) { return w->text.starts_with('+'); }) ||
               has_word(args, {"--lesskey-file", "-k"});
    if (program == "emacs" || program == "emacsclient")
        return has_word(args, {"--eval", "-eval", "--load", "-l", "-f", "--funcall", "--execute", "--batch", "-batch"});
    return false;
}

// Options that name the file a program writes its output to.
struct OutputOption {
    std::string_view programs;  // separated by spaces
    char letter;                // "-o FILE", "-oFILE"
    bool letter_anywhere;       // also at the end of a cluster ("-sSLo FILE"); else only first
    std::string_view long_name;
};

constexpr OutputOption k_output_options[] = {
    {"sort shuf iconv", 'o', true, "--output"},
    {"curl", 'o', true, "--output"},
    {"wget", 'O', true, "--output-document"},
    {"pandoc", 'o', false, "--output"},
    {"gcc g++ cc c++ clang clang++ ld", 'o', false, ""},
};

// Programs that change the files they are given where they stand: a truncation, an overwrite,
// a conversion in place.
constexpr std::string_view k_in_place_editors[] = {"truncate",  "shred",    "fallocate", "dos2unix",
                                                   "unix2dos",  "mac2unix", "unix2mac",  "sponge"};
constexpr std::string_view k_in_place_valued[] = {"-s", "--size", "-r", "--reference", "-n", "--iterations",
                                                  "-o", "--offset", "-l", "--length", "--random-source"};
constexpr std::string_view k_compressors[] = {"gzip", "gunzip", "pigz", "bzip2", "bunzip2", "xz",
                                              "unxz", "lzma", "unlzma", "lzip", "lz4"};
constexpr std::string_view k_compressor_valued[] = {"-S", "--suffix", "-T", "--threads", "-M", "--memlimit"};

// Programs whose target or last operand is the file they write: cp, mv, install and ln, tee's
// files, dd's "of=", rsync's destination, uniq's output and ffmpeg's with -y. Nothing when
// the program is none of them.
std::optional<bool> writes_over_target(const std::string& program, std::span<const Word* const> args,
                                       const Places& places) {
    if (program == "cp" || program == "mv" || program == "install" || program == "ln") {
        static constexpr std::string_view k_valued[] = {"-S", "--suffix", "-m", "--mode", "-o", "--owner", "-g", "--group"};
        const Operands ops = operands_of(args, k_valued);
        if (ops.target) return exists(*ops.target, places);
        return ops.words.size() >= 2 && exists(ops.words.back(), places);
    }
    if (program == "tee") return any_exists(operands_of(args, {}).words, places);
    if (program == "dd") {
        for (const Word* w : args)
            if (w->text.starts_with("of=") && exists(std::string_view(w->text).substr(3), places)) return true;
        return false;
    }
    if (program == "rsync") {
        static constexpr std::string_view k_valued[] = {"-e", "-f", "-T", "-M", "-B", "--port", "--timeout", "--suffix"};
        const Operands ops = operands_of(args, k_valued);
        return ops.words.size() >= 2 && exists(ops.words.back(), places);
    }
    if (program == "uniq") {
        static constexpr std::string_view k_valued[] = {"-f", "-s", "-w", "--skip-fields", "--skip-chars", "--check-chars"};
        const Operands ops = operands_of(args, k_valued);
        return ops.words.size() >= 2 && exists(ops.words[1], places);
    }
    if (program == "ffmpeg") {
        const Operands ops = operands_of(args, {});
        return has_word(args, {"-y"}) && !ops.words.empty() && exists(ops.words.back(), places);
    }
    return std::nullopt;
}

// Programs told by an option where to write: find's output files, the table's "-o" and
// "--output" options, less's log file and git's output options.
std::optional<bool> writes_output_option(const std::string& program, std::span<const Word* const> args,
                                         const Places& places) {
    if (program == "find") {
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i]->text == "-fprint" || args[i]->text == "-fprint0" || args[i]->text == "-fls" ||
                args[i]->text == "-fprintf")
                if (exists(args[i + 1]->text, places)) return true;
        return false;
    }
    for (const auto& row : k_output_options) {
        bool ours = false;
        for (auto name : text::split(row.programs, " ")) ours = ours || name == program;
        if (!ours) continue;
        std::vector<std::string_view> outputs = option_values(args, row.letter_anywhere ? row.letter : 0, row.long_name);
        if (!row.letter_anywhere)
            for (std::size_t i = 0; i < args.size(); ++i)
                if (const std::string_view a = args[i]->text; a.size() >= 2 && a[0] == '-' && a[1] == row.letter)
                    outputs.push_back(a.size() > 2 ? a.substr(2) : i + 1 < args.size() ? std::string_view(args[i + 1]->text) : "");
        return any_exists(outputs, places);
    }
    if (program == "less") {
        auto logs = option_values(args, 'o', "--log-file");
        for (auto p : option_values(args, 'O', "--LOG-FILE")) logs.push_back(p);
        return any_exists(logs, places);
    }
    if (program == "git") {
        const std::size_t at = git_subcommand_at(args);
        if (at >= args.size()) return false;
        const auto rest = args.subspan(at + 1);
        std::vector<std::string_view> outputs = option_values(rest, 0, "--output");
        const std::string_view sub = args[at]->text;
        if (sub == "archive" || sub == "format-patch")
            for (auto p : option_values(rest, 'o', "--output-directory")) outputs.push_back(p);
        return any_exists(outputs, places);
    }
    return std::nullopt;
}

// Programs that change files where they stand: the in-place editors, perl's and ruby's -i,
// patch, the compressors, unzip's -o and tar extracting over files.
std::optional<bool> edits_in_place(const std::string& program, std::span<const Word* const> args, const Places& places) {
    if (listed(program, k_in_place_editors)) return any_exists(operands_of(args, k_in_place_valued).words, places);
    if (program == "perl" || program == "ruby")
        return std::ranges::any_of(args, [&](const Word* w) {
            return w->text.starts_with('-') && cluster_has(w->text, "i", program == "perl" ? "eEIMmlx0CdD" : "eEIrCKxF0l");
        });
    if (program == "patch") return !has_option(args, std::array<std::string_view, 1>{"--dry-run"});
    if (listed(program, k_compressors)) {
        // They replace each file with its compressed (or expanded) form unless told to keep it.
        if (has_option(args, std::array<std::string_view, 4>{"--stdout", "--keep", "--test", "--list"}) ||
            std::ranges::any_of(args, [](const Word* w) { return cluster_has(w->text, "cktl", "S"); }))
            return false;
        return any_exists(operands_of(args, k_compressor_valued).words, places);
    }
    if (program == "unzip") return std::ranges::any_of(args, [](const Word* w) { return cluster_has(w->text, "o", "dPx"); });
    if (program == "tar") return has_word(args, {"--overwrite", "--unlink-first", "--recursive-unlink"});
    return std::nullopt;
}

// Whether the words name a file or folder that is already there as something the program
// writes over, or change a project file in place: the target of cp, mv, install and ln, tee's files, dd's "of=", find's output
// files, sort's "-o", less's log file, git's output options, and tar extracting over files.
bool overwrites_existing(const std::string& program, std::span<const Word* const> args, const Places& places) {
    if (const auto target = writes_over_target(program, args, places)) return *target;
    if (const auto output = writes_output_option(program, args, places)) return *output;
    return edits_in_place(program, args, places).value_or(false);
}

// Package managers: a named package runs its install scripts, "exec" and "dlx" run a
// registry package, and "--script-shell" runs the scripts through a program of the line's
// choosing.
bool runs_registry_code(const std::string& program, std::span<const Word* const> args, const Places& places) {
    const bool manager = program == "npm" || program == "pnpm" || program == "yarn" || program == "bun";
    const bool runner = program == "npx" || program == "bunx";
    if (!manager && !runner) return false;
    if (has_word(args, {"--script-shell"})) return true;
    std::vector<std::string_view> operands;
    for (const Word* w : args)
        if (!w->text.starts_with('-')) operands.push_back(w->text);
    if (runner) {
        if (has_word(args, {"-p", "--package", "-c", "--call"})) return true;
        return !operands.empty() && !npx_tool_is_local(places.root, operands[0]);
    }
    if (operands.empty()) return false;
    const std::string_view sub = operands[0];
    if (sub == "exec" || sub == "x" || sub == "dlx") return true;
    static constexpr std::string_view k_installs[] = {"i", "in", "install", "add", "isntall", "ci", "update", "up",
                                                      "upgrade"};
    return listed(sub, k_installs) && operands.size() >= 2;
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
    if (reads_code && runs_inline_code(program, args, places)) return true;
    if (program == "git" && git_sets_its_programs(args)) return true;
    if (program == "git") {
        const std::size_t at = git_subcommand_at(args);
        if (at < args.size() && args[at]->text == "config" && git_config_writes(args.subspan(at + 1))) return true;
    }
    if (runs_a_named_program(program, args) || runs_editor_commands(program, args)) return true;
    if (sets_variables_for_later(program, args)) return true;
    if ((program == "sed" || program == "gsed") && sed_needs_fresh_consent(args)) return true;
    if (overwrites_existing(program, args, places) || runs_registry_code(program, args, places)) return true;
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
        std::string program = simple.words[0]->text;
        // One answer to git covers one of its subcommands: a "yes" to a commit is none to
        // "git config" or "git checkout -- .".
        if (base_program(program) == "git") {
            const std::span<const Word* const> args(simple.words.data() + 1, simple.words.size() - 1);
            if (const std::size_t at = git_subcommand_at(args); at < args.size()) program += " " + args[at]->text;
        }
        if (std::find(out.begin(), out.end(), program) == out.end()) out.push_back(std::move(program));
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

bool command_reads_outside(std::string_view command, const fs::path& project_folder) {
    for (const auto& word : split_shell_words(command))
        if (argument_is_risky(word)) return true;
    if (reads_through_links_out_of_project(command, project_folder)) return true;
    std::optional<Places> places = detail::places_in(project_folder);
    if (!places) return false;
    const detail::Tokens tokens = detail::tokenize(command);
    const auto simples = detail::simple_commands(tokens);
    if (!simples) return false;
    auto leaves = [&](const Word& w) {
        if (w.pattern)
            for (const auto& expanded : detail::expand_pattern(*w.pattern, *places))
                if (detail::word_leaves_project(expanded, *places)) return true;
        return detail::word_leaves_project(w.text, *places);
    };
    for (const Simple& simple : *simples) {
        for (const auto& redirect : simple.redirects)
            if (leaves(*redirect.second)) return true;
        for (const Word* w : simple.words)
            if (leaves(*w)) return true;
        if (simple.words.size() == 2 && detail::is_dir_change(base_program(simple.words[0]->text)))
            detail::enter_folder(simple.words[1]->text, *places);
    }
    return false;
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
