// The word screens and the walk over the simple commands of a line.
#include "approval/safe_command.hpp"

#include "approval/command_scope.hpp"
#include "approval/shell_tokens.hpp"

#include "platform/text.hpp"
#include "state/paths.hpp"

#include <fnmatch.h>

#include <array>
#include <system_error>

namespace brind::approval {
namespace fs = std::filesystem;
namespace {

using detail::Places;
using detail::Simple;
using detail::Word;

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

bool argument_passes(std::string_view arg, const Places& places) {
    return !argument_is_risky(arg) && !touches_git_folder(arg) && !detail::word_leaves_project(arg, places);
}

// Whether a flag's value ("--basetemp=src") names a file or folder that is already there from
// any working folder: a program that writes through the flag would overwrite or wipe it.
bool flag_value_names_existing(const Word& w, const Places& places) {
    if (w.op || !w.text.starts_with('-')) return false;
    const auto eq = w.text.find('=');
    if (eq == std::string::npos) return false;
    const std::string value = w.text.substr(eq + 1);
    return !text::trim(value).empty() && detail::exists_from_any_base(value, places);
}

bool redirect_passes(const std::string& op, const Word& target, const Places& places) {
    if (target.op || target.pattern) return false;  // ">|", "<>", "<<", a pattern target
    if (op == "<") return !detail::word_leaves_project(target.text, places);
    // A write goes past the run checkpoint: only a new file inside the project.
    if (detail::exists_from_any_base(target.text, places)) return false;
    for (const auto& base : places.bases) {
        auto resolved = state::resolve_in_workspace(base, target.text, false);
        if (!resolved || !detail::is_within_root(*resolved, places.root)) return false;
    }
    return true;
}

bool simple_passes(const Simple& sc, Places& places, const fs::path& folder, const BuiltinFileLookup& builtins) {
    std::vector<std::string> words;
    for (std::size_t i = 0; i < sc.words.size(); ++i) {
        const Word& w = *sc.words[i];
        if (w.pattern) {
            if (i == 0 || detail::is_dir_change(sc.words[0]->text)) return false;
            for (const auto& e : detail::expand_pattern(*w.pattern, places))
                if (e.starts_with('-') || !argument_passes(e, places)) return false;
        }
        if (i > 0 && !w.pattern && detail::word_leaves_project(w.text, places)) return false;
        if (i > 0 && flag_value_names_existing(w, places)) return false;
        words.push_back(w.text);
    }
    for (const auto& [op, target] : sc.redirects)
        if (!redirect_passes(op, *target, places)) return false;
    if (!simple_command_is_allowed(words, folder, builtins)) return false;
    if (!words.empty() && detail::is_dir_change(words[0]) && words.size() == 2) detail::enter_folder(words[1], places);
    return true;
}

}  // namespace

std::vector<std::string> split_shell_words(std::string_view command) {
    std::vector<std::string> out;
    for (auto& w : detail::tokenize(command).words) out.push_back(std::move(w.text));
    return out;
}

bool argument_is_risky(std::string_view word) {
    if (word.find('$') != std::string_view::npos) return true;
    if (word.find("://") != std::string_view::npos) return true;
    for (const auto& segment : detail::path_candidates(word))
        if (segment_is_risky(segment)) return true;
    return false;
}

bool touches_git_folder(std::string_view word) {
    for (auto segment : split_path_segments(word))
        if (text::equals_ci(segment, ".git")) return true;
    return false;
}

bool shell_reads_lines_as_judged(const fs::path& shell) {
    std::error_code ec;
    const fs::path real = fs::canonical(shell, ec);
    if (ec || !fs::is_regular_file(real, ec)) return false;
    const std::string name = real.filename().native();
    return name == "bash" || name == "dash" || name == "sh";
}

bool is_safe_to_autorun(std::string_view command, const fs::path& project_folder,
                        const BuiltinFileLookup& builtin_files) {
    if (!detail::screen_characters(command)) return false;
    const detail::Tokens tokens = detail::tokenize(command);
    if (!tokens.exact) return false;
    for (const auto& w : tokens.words) {
        if (w.text == "&") return false;
        if (!w.op && (argument_is_risky(w.text) || touches_git_folder(w.text))) return false;
    }
    std::optional<Places> places = detail::places_in(project_folder);
    if (!places) return false;
    const auto simples = detail::simple_commands(tokens);
    if (!simples) return false;
    for (const Simple& simple : *simples)
        if (!simple_passes(simple, *places, project_folder, builtin_files)) return false;
    return !reads_through_links_out_of_project(command, project_folder);
}

}  // namespace brind::approval
