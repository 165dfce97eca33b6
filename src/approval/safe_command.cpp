// The tokenizer, the screens and the walk over simple commands. The tokenizer reads the text
// the way bash and dash split it; wherever they could read it otherwise (a backslash, an
// unclosed quote, a comment, an empty quoted word, white space they do not split at) the
// command is not judged at all.
#include "approval/safe_command.hpp"

#include "platform/text.hpp"
#include "state/paths.hpp"

#include <fnmatch.h>
#include <glob.h>

#include <array>
#include <system_error>

namespace brind::approval {
namespace fs = std::filesystem;
namespace {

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

constexpr std::array<std::string_view, 5> k_noise = {"2>&1", "2>$null", ">$null", "2> $null", "> $null"};

bool ends_word(char c) { return c == ' ' || c == '\t' || std::string_view("&;<>|").find(c) != std::string_view::npos; }

// Length of a redirection-noise form starting at `i`, or 0. Only whole forms standing as
// words of their own count, so "a2>&1" and a quoted "2>&1" stay as written.
std::size_t noise_at(std::string_view s, std::size_t i) {
    for (auto form : k_noise) {
        for (const auto& f : {std::string(form), text::ascii_upper(form)}) {
            if (s.substr(i, f.size()) != f) continue;
            if (i + f.size() == s.size() || ends_word(s[i + f.size()])) return f.size();
        }
    }
    return 0;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

class Tokenizer {
public:
    explicit Tokenizer(std::string_view s) : s_(s) {}

    Tokens run() {
        while (i_ < s_.size()) {
            if (quote_) in_quote();
            else outside_quote();
        }
        if (quote_) out_.exact = false;  // a shell refuses an unclosed quote; nothing was judged
        flush();
        return std::move(out_);
    }

private:
    void in_quote() {
        char c = s_[i_++];
        if (c == quote_) {
            quote_ = 0;
            return;
        }
        if (c == '\\' && quote_ == '"') out_.exact = false;
        add(c, true);
    }

    void outside_quote() {
        char c = s_[i_];
        if (cur_.text.empty() && !quoted_part_) {
            if (std::size_t n = noise_at(s_, i_)) {
                i_ += n;
                return;
            }
            if (c == '#') out_.exact = false;  // a comment: the shell runs less than was judged
        }
        auto d = text::decode_char(s_, i_);
        if (c == '"' || c == '\'') {
            quote_ = c;
            quoted_part_ = true;
        } else if (c == ' ' || c == '\t') {
            flush();
        } else if ((d.valid && text::is_unicode_space(d.value)) || c == '\\') {
            out_.exact = false;  // other white space is part of a word to a shell
        } else if (ends_word(c)) {
            operator_at(c);
        } else {
            for (std::size_t k = 0; k < d.len; ++k) add(s_[i_ + k], false);
            i_ += d.len;
            return;
        }
        ++i_;
    }

    void operator_at(char c) {
        if ((c == '>' || c == '<') && !quoted_part_ && all_digits(cur_.text)) reset();  // a file descriptor
        flush();
        std::string op(1, c);
        if ((c == '&' || c == '|' || c == '>') && i_ + 1 < s_.size() && s_[i_ + 1] == c) {
            op += c;
            ++i_;
        }
        out_.words.push_back(Word{op, true, std::nullopt});
    }

    void add(char c, bool quoted) {
        cur_.text += c;
        bool special = c == '*' || c == '?' || c == '[' || c == ']' || c == '\\';
        if (special && quoted) pattern_ += '\\';
        if (!quoted && (c == '*' || c == '?' || c == '[')) glob_ = true;
        pattern_ += c;
    }

    void flush() {
        if (cur_.text.empty()) {
            if (quoted_part_) out_.exact = false;  // "" is an empty argument to a shell
        } else {
            if (glob_) cur_.pattern = pattern_;
            out_.words.push_back(std::move(cur_));
        }
        reset();
    }

    void reset() {
        cur_ = Word{};
        quoted_part_ = glob_ = false;
        pattern_.clear();
    }

    std::string_view s_;
    std::size_t i_ = 0;
    Tokens out_;
    Word cur_;
    bool quoted_part_ = false;  // the current word has a quoted segment
    bool glob_ = false;
    std::string pattern_;
    char quote_ = 0;
};

Tokens tokenize(std::string_view s) { return Tokenizer(s).run(); }

bool screen_characters(std::string_view s) {
    for (auto bad : {"`", "$(", "@(", "{", "}", "\n", "\r"})
        if (s.find(bad) != std::string_view::npos) return false;
    char quote = 0;
    for (char c : s) {
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '(' || c == ')') {
            return false;
        }
    }
    return true;
}

std::vector<std::string_view> split_path_segments(std::string_view w) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= w.size(); ++i) {
        if (i == w.size() || w[i] == '/' || w[i] == '\\') {
            out.push_back(w.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// The texts of a word that may name a path: the word, a PowerShell "-Param:value" value, the
// segments around "=", and the value glued to a short option ("-f/etc/x" reads /etc/x).
std::vector<std::string> path_candidates(std::string_view word) {
    std::vector<std::string> whole{std::string(word)};
    if (word.starts_with('-')) {
        auto colon = word.find(':', 1);
        if (colon != std::string_view::npos) whole.emplace_back(word.substr(colon + 1));
    }
    std::vector<std::string> out;
    for (const auto& w : whole)
        for (auto segment : text::split(w, "=")) out.emplace_back(segment);
    if (word.size() > 2 && word[0] == '-' && word[1] != '-')
        for (std::size_t i = 2; i < word.size(); ++i) out.emplace_back(word.substr(i));
    return out;
}

constexpr std::array<std::string_view, 8> k_providers = {"alias",    "wsman",       "filesystem", "registry",
                                                         "variable", "function",    "environment", "certificate"};
constexpr std::array<std::string_view, 11> k_drive_prefixes = {"hklm:", "hkcu:",  "hkcr:",  "hku:",
                                                               "hkcc:", "env:",   "cert:",  "wsman:",
                                                               "alias:", "function:", "variable:"};

using text::is_ascii_letter;

// A segment that bash or dash may expand to "..": ".." itself, or a pattern such as ".?",
// ".*" or ".[.]" (a leading dot must be matched explicitly, so "*" and "?" at the start
// cannot reach it; a bracket there may, depending on the shell).
bool segment_reaches_parent(std::string_view segment) {
    if (segment == "..") return true;
    if (segment.empty() || (segment[0] != '.' && segment[0] != '[')) return false;
    std::string p(segment);
    return ::fnmatch(p.c_str(), "..", 0) == 0;
}

bool segment_is_risky(std::string_view segment) {
    if (segment.size() >= 2 && is_ascii_letter(segment[0]) && segment[1] == ':') return true;
    if (segment == "/") return true;  // the root itself
    if (segment.starts_with('/') && segment.size() >= 3) return true;
    if (segment.starts_with('\\') || segment.starts_with('~')) return true;
    std::string lower = text::ascii_lower(segment);
    if (auto dc = lower.find("::"); dc != std::string::npos) {
        std::string_view before = std::string_view(lower).substr(0, dc);
        auto slash = before.find_last_of("/\\");
        if (slash != std::string_view::npos) before.remove_prefix(slash + 1);
        for (auto p : k_providers)
            if (before == p) return true;
    }
    for (auto prefix : k_drive_prefixes) {
        if (!lower.starts_with(prefix)) continue;
        if (lower.size() == prefix.size() || lower[prefix.size()] == '/' || lower[prefix.size()] == '\\') return true;
    }
    for (auto part : split_path_segments(segment))
        if (segment_reaches_parent(part)) return true;
    return false;
}

// The folders a command may be working in: the project, and every folder a "cd" so far may
// have entered (a failed "cd" leaves the earlier one).
struct Places {
    fs::path root;  // canonical project folder
    std::vector<fs::path> bases;
};

bool is_within_root(const fs::path& p, const fs::path& root) {
    auto a = p.begin();
    for (auto b = root.begin(); b != root.end(); ++b, ++a) {
        if (b->empty()) continue;
        if (a == p.end() || a->native() != b->native()) return false;
    }
    return true;
}

// Whether the text, taken as a path from any working folder, reaches outside the project or
// into its .git folder through what exists on disk (links included).
bool text_leaves_project(const std::string& segment, const Places& places) {
    if (text::trim(segment).empty()) return false;
    for (const auto& base : places.bases) {
        std::error_code ec;
        fs::path literal = segment.starts_with('/') ? fs::path(segment) : base / segment;
        auto type = fs::symlink_status(literal, ec).type();
        bool exists = type != fs::file_type::not_found && !ec;
        // A dangling link leads wherever its target will be made: judged as leading out.
        if (type == fs::file_type::symlink && !fs::exists(literal, ec)) return true;
        // A short absolute switch such as "/s" that names nothing is left to the word screen.
        if (!exists && segment.starts_with('/')) continue;
        auto resolved = state::resolve_in_workspace(base, segment, false);
        if (!resolved) return true;
        if (!is_within_root(*resolved, places.root)) return true;
        if (touches_git_folder(resolved->lexically_relative(places.root).native())) return true;
    }
    return false;
}

bool word_leaves_project(std::string_view word, const Places& places) {
    for (const auto& c : path_candidates(word))
        if (text_leaves_project(c, places)) return true;
    return false;
}

std::string escape_glob(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// What a pattern word expands to from each working folder, as the shell would pass it on.
std::vector<std::string> expand_pattern(const std::string& pattern, const Places& places) {
    std::vector<std::string> out;
    for (const auto& base : places.bases) {
        bool absolute = pattern.starts_with('/');
        std::string prefix = absolute ? "" : escape_glob(base.native()) + "/";
        glob_t g{};
        if (::glob((prefix + pattern).c_str(), 0, nullptr, &g) == 0) {
            std::size_t cut = absolute ? 0 : base.native().size() + 1;
            for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(std::string(g.gl_pathv[i]).substr(cut));
        }
        ::globfree(&g);
    }
    return out;
}

bool argument_passes(std::string_view arg, const Places& places) {
    return !argument_is_risky(arg) && !touches_git_folder(arg) && !word_leaves_project(arg, places);
}

bool is_dir_change(std::string_view program) {
    std::string p = text::ascii_lower(program);
    return p == "cd" || p == "chdir" || p == "pushd" || p == "sl" || p == "set-location" || p == "push-location";
}

// After a "cd" to `arg`, the folders it may have entered join the working folders.
void enter_folder(const std::string& arg, Places& places) {
    std::vector<fs::path> added;
    for (const auto& base : places.bases) {
        std::error_code ec;
        fs::path target = fs::canonical(base / arg, ec);
        if (!ec && fs::is_directory(target, ec)) added.push_back(target);
    }
    for (auto& a : added) places.bases.push_back(std::move(a));
}

// One simple command: its words (operators removed), and its redirect targets.
struct Simple {
    std::vector<const Word*> words;
    std::vector<std::pair<std::string, const Word*>> redirects;
};

bool redirect_passes(const std::string& op, const Word& target, const Places& places) {
    if (target.op || target.pattern) return false;  // ">|", "<>", "<<", a pattern target
    if (op == "<") return !word_leaves_project(target.text, places);
    // A write goes past the run checkpoint: only a new file inside the project.
    for (const auto& base : places.bases) {
        std::error_code ec;
        fs::path p = target.text.starts_with('/') ? fs::path(target.text) : base / target.text;
        auto type = fs::symlink_status(p, ec).type();
        if (type != fs::file_type::not_found) return false;  // an existing file, or one not checkable
        auto resolved = state::resolve_in_workspace(base, target.text, false);
        if (!resolved || !is_within_root(*resolved, places.root)) return false;
    }
    return true;
}

bool simple_passes(const Simple& sc, Places& places, const fs::path& folder, const BuiltinFileLookup& builtins) {
    std::vector<std::string> words;
    for (std::size_t i = 0; i < sc.words.size(); ++i) {
        const Word& w = *sc.words[i];
        if (w.pattern) {
            if (i == 0 || is_dir_change(sc.words[0]->text)) return false;
            for (const auto& e : expand_pattern(*w.pattern, places))
                if (e.starts_with('-') || !argument_passes(e, places)) return false;
        }
        if (i > 0 && !w.pattern && word_leaves_project(w.text, places)) return false;
        words.push_back(w.text);
    }
    for (const auto& [op, target] : sc.redirects)
        if (!redirect_passes(op, *target, places)) return false;
    if (!simple_command_is_allowed(words, folder, builtins)) return false;
    if (!words.empty() && is_dir_change(words[0]) && words.size() == 2) enter_folder(words[1], places);
    return true;
}

}  // namespace

std::vector<std::string> split_shell_words(std::string_view command) {
    std::vector<std::string> out;
    for (auto& w : tokenize(command).words) out.push_back(std::move(w.text));
    return out;
}

bool argument_is_risky(std::string_view word) {
    if (word.find('$') != std::string_view::npos) return true;
    if (word.find("://") != std::string_view::npos) return true;
    for (const auto& segment : path_candidates(word))
        if (segment_is_risky(segment)) return true;
    return false;
}

bool touches_git_folder(std::string_view word) {
    for (auto segment : split_path_segments(word))
        if (text::equals_ci(segment, ".git")) return true;
    return false;
}

bool is_safe_to_autorun(std::string_view command, const fs::path& project_folder,
                        const BuiltinFileLookup& builtin_files) {
    if (!screen_characters(command)) return false;
    Tokens tokens = tokenize(command);
    if (!tokens.exact) return false;
    for (const auto& w : tokens.words) {
        if (w.text == "&") return false;
        if (!w.op && (argument_is_risky(w.text) || touches_git_folder(w.text))) return false;
    }

    std::error_code ec;
    Places places{fs::canonical(project_folder, ec), {}};
    if (ec) return false;
    places.bases.push_back(places.root);

    Simple current;
    const auto& words = tokens.words;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const Word& w = words[i];
        if (w.op && (w.text == "<" || w.text == ">" || w.text == ">>")) {
            if (i + 1 == words.size()) return false;
            current.redirects.emplace_back(w.text, &words[++i]);
        } else if (w.op) {
            if (!simple_passes(current, places, project_folder, builtin_files)) return false;
            current = Simple{};
        } else {
            current.words.push_back(&w);
        }
    }
    return simple_passes(current, places, project_folder, builtin_files);
}

}  // namespace brind::approval
