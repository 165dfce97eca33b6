#include "approval/risk_classifier.hpp"

#include "platform/text.hpp"

#include <array>
#include <vector>

namespace brind::approval {
namespace {

constexpr std::string_view k_delete_tree = "Delete a whole folder tree";
constexpr std::string_view k_wipe_drive = "Wipe or format a drive";
constexpr std::string_view k_registry = "Change the Windows registry or boot settings";
constexpr std::string_view k_git_history = "Rewrite or throw away Git history";
constexpr std::string_view k_install = "Install software on this computer";
constexpr std::string_view k_system = "Change system-wide settings or power";

// One way of reading the command: the padded text and its words.
struct View {
    std::string padded;
    std::vector<std::string> words;

    bool contains(std::string_view s) const { return padded.find(s) != std::string::npos; }
    bool contains_any(std::initializer_list<std::string_view> list) const {
        for (auto s : list)
            if (contains(s)) return true;
        return false;
    }
    bool runs(std::string_view program) const { return command_names_program(words, program); }
    bool runs_any(std::initializer_list<std::string_view> list) const {
        for (auto p : list)
            if (runs(p)) return true;
        return false;
    }
};

// Splits at Unicode white space and at the characters in `breaks` (each of which is kept as
// a word of its own), dropping empty segments.
std::vector<std::string> split_words(std::string_view s, std::string_view breaks) {
    std::vector<std::string> out;
    std::string cur;
    auto flush = [&] {
        if (!cur.empty()) out.push_back(std::move(cur));
        cur.clear();
    };
    for (std::size_t i = 0; i < s.size();) {
        auto d = text::decode_char(s, i);
        if (d.valid && text::is_unicode_space(d.value)) {
            flush();
        } else if (d.len == 1 && breaks.find(s[i]) != std::string_view::npos) {
            flush();
            out.emplace_back(1, s[i]);
        } else {
            cur.append(s.substr(i, d.len));
        }
        i += d.len;
    }
    flush();
    return out;
}

View make_view(std::vector<std::string> words) {
    View v;
    v.padded = " ";
    for (const auto& w : words) v.padded += w + " ";
    if (words.empty()) v.padded = " ";
    v.words = std::move(words);
    return v;
}

// The reading every shell dialect shares: quotes blanked, white space collapsed.
View cross_shell_view(std::string_view command) {
    std::string s = text::ascii_lower(command);
    for (char& c : s)
        if (c == '"' || c == '\'') c = ' ';
    return make_view(split_words(s, ""));
}

// The reading a POSIX shell gives the same text: quotes and backslashes join the segments of a
// word ("r"m and r\m are both rm), and operators stand apart from the words beside them.
View posix_view(std::string_view command) {
    std::string s;
    for (char c : text::ascii_lower(command))
        if (c != '"' && c != '\'' && c != '\\') s += c;
    return make_view(split_words(s, ";|&()<>`{}"));
}

bool is_separator(std::string_view w) {
    return w == ";" || w == "|" || w == "&" || w == "(" || w == ")" || w == "`" || w == "{" || w == "}";
}

// The last component of a word given as a path.
std::string_view base_name(std::string_view w) {
    auto pos = w.find_last_of("/\\");
    return pos == std::string_view::npos ? w : w.substr(pos + 1);
}

// Calls `fn` with the arguments of every use of `program`, each use ending at a separator.
template <typename Fn>
bool any_use(const View& v, std::string_view program, Fn fn) {
    const auto& w = v.words;
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (!command_names_program(std::span(&w[i], 1), program)) continue;
        std::size_t end = i + 1;
        while (end < w.size() && !is_separator(w[end])) ++end;
        if (fn(std::span(w).subspan(i + 1, end - i - 1))) return true;
    }
    return false;
}

bool is_long_flag_prefix(std::string_view arg, std::string_view flag) {
    return arg.size() > 2 && flag.starts_with(arg);
}

bool recursive_rm(const View& v) {
    return any_use(v, "rm", [](std::span<const std::string> args) {
        for (const auto& a : args) {
            if (a == "--") return false;
            if (a.starts_with("--")) {
                if (is_long_flag_prefix(a, "--recursive")) return true;
            } else if (a.starts_with('-') && a.find('r') != std::string::npos) {
                return true;
            }
        }
        return false;
    });
}

bool has_arg(std::span<const std::string> args, std::initializer_list<std::string_view> wanted) {
    for (const auto& a : args)
        for (auto w : wanted)
            if (a == w) return true;
    return false;
}

bool linux_deletes_tree(const View& v) {
    return recursive_rm(v) ||
           any_use(v, "find", [](std::span<const std::string> args) { return has_arg(args, {"-delete"}); });
}

bool linux_wipes_drive(const View& v) {
    for (const auto& w : v.words)
        if (base_name(w).starts_with("mkfs.")) return true;
    if (v.runs_any({"mkfs", "wipefs", "shred"})) return true;
    return any_use(v, "dd", [](std::span<const std::string> args) {
        for (const auto& a : args)
            if (a.starts_with("of=/dev/")) return true;
        return false;
    });
}

// The subcommand of git's arguments and what follows it; global options before it skipped.
std::span<const std::string> git_subcommand(std::span<const std::string> args) {
    std::size_t i = 0;
    while (i < args.size() && args[i].starts_with('-')) {
        const std::string& a = args[i];
        const bool takes_value = a == "-C" || a == "-c" || a == "--git-dir" || a == "--work-tree" ||
                                 a == "--namespace" || a == "--config-env";
        i += takes_value ? 2 : 1;
    }
    return i < args.size() ? args.subspan(i) : std::span<const std::string>{};
}

// Steps that throw away uncommitted work: checking out or restoring files over it, stashing
// it (or dropping a stash), switching branches by force.
bool git_discards_work(std::span<const std::string> args) {
    const auto sub = git_subcommand(args);
    if (sub.empty()) return false;
    const std::string& name = sub[0];
    const auto rest = sub.subspan(1);
    if (name == "checkout")
        return has_arg(rest, {"--", ".", "-f", "--force", "-p", "--patch", "--theirs", "--ours", "--pathspec-from-file"});
    if (name == "restore") return !has_arg(rest, {"--staged", "-S"}) || has_arg(rest, {"--worktree", "-W"});
    if (name == "switch") return has_arg(rest, {"-f", "--force", "--discard-changes"});
    if (name == "commit") return has_arg(rest, {"--amend"});  // replaces the last commit
    if (name == "stash")
        return rest.empty() || rest[0].starts_with('-') || has_arg(rest.first(1), {"push", "save", "drop", "clear"});
    return false;
}

bool linux_rewrites_git(const View& v) {
    if (any_use(v, "git", git_discards_work)) return true;
    return any_use(v, "git", [](std::span<const std::string> args) {
        bool push = false;
        for (const auto& a : args) {
            if (!push) {
                push = a == "push";
                continue;
            }
            if (a.starts_with('+') || a.starts_with(':') || a == "--mirror" || a == "--delete") return true;
            if (a.find(":+") != std::string::npos) return true;
        }
        return false;
    });
}

bool linux_installs(const View& v) {
    static constexpr std::array k_managers = {"apt", "apt-get", "aptitude", "snap", "flatpak", "pipx", "gem"};
    for (auto m : k_managers)
        if (any_use(v, m, [](std::span<const std::string> args) {
                return has_arg(args, {"install", "reinstall", "upgrade", "full-upgrade", "dist-upgrade"});
            }))
            return true;
    if (any_use(v, "dpkg", [](std::span<const std::string> args) {
            for (const auto& a : args)
                if (a == "--install" || (a.starts_with('-') && !a.starts_with("--") && a.find('i') != std::string::npos))
                    return true;
            return false;
        }))
        return true;
    if (any_use(v, "go", [](std::span<const std::string> args) { return !args.empty() && args[0] == "install"; }))
        return true;
    // A download handed to an interpreter: piped in, or read through a process substitution.
    return v.runs_any({"curl", "wget"}) &&
           v.runs_any({"sh", "bash", "dash", "zsh", "ksh", "fish", "python", "python3", "perl", "ruby", "node"});
}

bool linux_changes_system(const View& v) {
    return v.runs_any({"sudo", "pkexec", "doas", "systemctl", "reboot", "poweroff"});
}

bool deletes_tree(const View& v) {
    return v.contains_any({" rm -rf ", " rm -fr ", " rm -r ", " rmdir /s", " rd /s", " del /s", " erase /s"}) ||
           (v.contains("remove-item") && v.contains("-recurse")) || (v.runs("ri") && v.contains("-recurse"));
}

bool wipes_drive(const View& v) {
    return has_drive_format_pair(v.words) || v.runs("diskpart") || v.contains_any({"format-volume", "clear-disk"}) ||
           v.runs("mkfs") || v.contains("cipher /w");
}

bool changes_registry(const View& v) {
    return v.contains_any({" reg add ", " reg delete ", " reg import "}) || v.runs("regedit") ||
           v.contains_any({"set-itemproperty hklm", "remove-itemproperty", "new-itemproperty", "hklm:"}) ||
           v.runs("bcdedit");
}

bool rewrites_git(const View& v) {
    return (v.contains(" git push") && v.contains_any({" --force", " -f ", " --force-with-lease"})) ||
           v.contains_any({" git reset --hard", " git clean -f", " git clean -d", " git clean -x", " git branch -d"});
}

bool installs(const View& v) {
    if (v.contains_any({" winget install", " choco install", " scoop install"}) || v.runs("msiexec")) return true;
    if (v.contains_any({" pip install", " pip3 install", " python -m pip install", " py -m pip install", " cargo install",
                        "install-module", "install-package"}))
        return true;
    return v.contains_any({" npm install", " npm i ", " pnpm add", " yarn global add", " pnpm install", " bun add",
                           " bun install"}) &&
           v.contains_any({" -g ", " --global"});
}

bool changes_system(const View& v) {
    return v.runs("shutdown") || v.contains_any({"restart-computer", "stop-computer"}) || v.runs("logoff") ||
           v.contains("set-executionpolicy") || v.runs("netsh") || v.contains_any({" sc delete", " sc config"}) ||
           v.runs("takeown") || (v.runs("icacls") && v.contains("/grant")) || v.contains(" dd if=");
}

struct Category {
    std::string_view label;
    bool (*test)(const View&);
    bool (*linux_test)(const View&);
};

constexpr std::array<Category, 6> k_categories = {{
    {k_delete_tree, deletes_tree, linux_deletes_tree},
    {k_wipe_drive, wipes_drive, linux_wipes_drive},
    {k_registry, changes_registry, nullptr},
    {k_git_history, rewrites_git, linux_rewrites_git},
    {k_install, installs, linux_installs},
    {k_system, changes_system, linux_changes_system},
}};

}  // namespace

bool command_names_program(std::span<const std::string> words, std::string_view program) {
    for (const auto& w : words) {
        std::string_view word = w;
        if (word == program) return true;
        if (word.size() > program.size() && word.ends_with(program)) {
            char before = word[word.size() - program.size() - 1];
            if (before == '\\' || before == '/') return true;
        }
        if (word.size() == program.size() + 4 && word.starts_with(program) && word.ends_with(".exe")) return true;
    }
    return false;
}

bool has_drive_format_pair(std::span<const std::string> words) {
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "format" && words[i + 1].size() == 2 && words[i + 1][1] == ':') return true;
    return false;
}

std::optional<std::string> classify_command_risk(std::string_view command) {
    if (text::trim(command).empty()) return std::nullopt;
    const View shared = cross_shell_view(command);
    const View posix = posix_view(command);
    for (const auto& c : k_categories) {
        // Each category reads both ways before the next one, so the order of the labels
        // stays the tie-break whichever reading finds the danger.
        if (c.test(shared) || c.test(posix)) return std::string(c.label);
        if (c.linux_test && c.linux_test(posix)) return std::string(c.label);
    }
    return std::nullopt;
}

}  // namespace brind::approval
