// The tokenizer, the simple commands of a line and the folders it may be working in. The
// tokenizer reads the text the way bash and dash split it; wherever they could read it
// otherwise (a backslash, an unclosed quote, a comment, an empty quoted word, white space they
// do not split at) the tokens are marked inexact and the command is not judged at all.
#include "approval/shell_tokens.hpp"

#include "approval/safe_command.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"

#include <glob.h>

#include <array>
#include <system_error>

namespace brind::approval::detail {
namespace fs = std::filesystem;
namespace {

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


std::string escape_glob(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}


}  // namespace

Tokens tokenize(std::string_view command) { return Tokenizer(command).run(); }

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

bool is_within_root(const fs::path& p, const fs::path& root) {
    auto a = p.begin();
    for (auto b = root.begin(); b != root.end(); ++b, ++a) {
        if (b->empty()) continue;
        if (a == p.end() || a->native() != b->native()) return false;
    }
    return true;
}

bool word_leaves_project(std::string_view word, const Places& places) {
    for (const auto& c : path_candidates(word))
        if (text_leaves_project(c, places)) return true;
    return false;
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

bool exists_from_any_base(const std::string& text, const Places& places) {
    for (const auto& base : places.bases) {
        std::error_code ec;
        const fs::path p = text.starts_with('/') ? fs::path(text) : base / text;
        if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) return true;
    }
    return false;
}

std::optional<std::vector<Simple>> simple_commands(const Tokens& tokens) {
    std::vector<Simple> out(1);
    bool piped = false;  // a "|" since the last simple command that had words
    const auto& words = tokens.words;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const Word& w = words[i];
        if (w.op && (w.text == "<" || w.text == ">" || w.text == ">>")) {
            if (i + 1 == words.size()) return std::nullopt;
            out.back().redirects.emplace_back(w.text, &words[++i]);
        } else if (w.op) {
            if (!out.back().words.empty()) piped = false;
            if (w.text == "|") piped = true;
            out.emplace_back().after_pipe = piped;
        } else {
            out.back().words.push_back(&w);
        }
    }
    return out;
}

std::optional<Places> places_in(const fs::path& project_folder) {
    std::error_code ec;
    Places places{fs::canonical(project_folder, ec), {}};
    if (ec) return std::nullopt;
    places.bases.push_back(places.root);
    return places;
}

std::string program_name(std::string_view program) {
    std::string name = text::ascii_lower(program);
    for (std::string_view suffix : {".exe", ".cmd", ".bat"})
        if (name.size() > suffix.size() && name.ends_with(suffix)) name.erase(name.size() - suffix.size());
    return name;
}

bool names_long_option(std::string_view word, std::string_view option) {
    word = word.substr(0, word.find('='));
    return word.size() >= 4 && word.starts_with("--") && option.starts_with(word);
}

}  // namespace brind::approval::detail
