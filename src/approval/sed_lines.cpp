#include "approval/sed_lines.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace brind::approval::detail {
namespace {

// A reader over a sed script: the position of the next character and the steps over the
// script's pieces.
struct SedReader {
    std::string_view s;
    std::size_t n;
    std::size_t i = 0;

    bool past_delimited(char delim) {
        for (; i < n && s[i] != '\n'; ++i) {
            if (s[i] == '\\') ++i;
            else if (s[i] == delim) {
                ++i;
                return true;
            }
        }
        return false;
    }
    void skip_until(std::string_view ends) {
        while (i < n && ends.find(s[i]) == std::string_view::npos) ++i;
    }
    void digits() {
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    }
    bool address() {
        if (i < n && ((s[i] >= '0' && s[i] <= '9') || s[i] == '$' || s[i] == '+' || s[i] == '~')) {
            ++i;
            while (i < n && ((s[i] >= '0' && s[i] <= '9') || s[i] == '~')) ++i;
            return true;
        }
        if (i < n && (s[i] == '/' || s[i] == '\\')) {
            char delim = '/';
            if (s[i] == '\\') {
                if (++i >= n) return false;
                delim = s[i];
            }
            ++i;
            if (!past_delimited(delim)) return false;
            while (i < n && (s[i] == 'I' || s[i] == 'M')) ++i;
        }
        return true;
    }
    // Reads the rest of one command, whose letter is read already: true when it runs or writes,
    // or when this reading does not follow it.
    bool command_runs_or_writes(char command) {
        switch (command) {
        case 's':
        case 'y': {
            if (i >= n || s[i] == '\\' || s[i] == '\n') return true;
            const char delim = s[i++];
            if (!past_delimited(delim) || !past_delimited(delim)) return true;
            if (command == 'y') return false;
            for (; i < n && std::string_view(";\n} \t").find(s[i]) == std::string_view::npos; ++i)
                if (std::string_view("gpiImM0123456789").find(s[i]) == std::string_view::npos) return true;
            return false;
        }
        case 'e':
        case 'w':
        case 'W':
            return true;
        case '#':
        case 'a':
        case 'i':
        case 'c':
        case 'r':
        case 'R':
            skip_until("\n");
            return false;
        case ':':
        case 'b':
        case 't':
        case 'T':
            skip_until(";\n");
            return false;
        case 'q':
        case 'Q':
        case 'l':
        case 'L':
            while (i < n && s[i] == ' ') ++i;
            digits();
            return false;
        default:
            return std::string_view("{}=dDgGhHnNpPxzF").find(command) == std::string_view::npos;
        }
    }
};

// Whether a sed script runs a shell command (the "e" command, the "e" flag of "s") or writes
// a file ("w", "W", the "w" flag). A script this reading does not follow counts as doing so.
bool sed_script_runs_or_writes(std::string_view script) {
    SedReader r{script, script.size()};
    while (r.i < r.n) {
        if (std::string_view(" \t\n;{}").find(r.s[r.i]) != std::string_view::npos) {
            ++r.i;
            continue;
        }
        if (!r.address()) return true;
        if (r.i < r.n && r.s[r.i] == ',') {
            ++r.i;
            if (!r.address()) return true;
        }
        while (r.i < r.n && (r.s[r.i] == ' ' || r.s[r.i] == '!')) ++r.i;
        if (r.i >= r.n) return true;
        if (r.command_runs_or_writes(r.s[r.i++])) return true;
    }
    return false;
}

}  // namespace

// sed: an in-place edit ("-i", "-ni.bak", "--in-place"), a script from a file, or a script
// that runs commands or writes files.
bool sed_needs_fresh_consent(std::span<const Word* const> args) {
    std::vector<std::string_view> scripts;
    bool script_given = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i]->text;
        const std::string_view next = i + 1 < args.size() ? std::string_view(args[i + 1]->text) : std::string_view();
        if (a == "--") {
            if (!script_given && i + 1 < args.size()) scripts.push_back(next);
            break;
        }
        if (names_long_option(a, "--in-place") || names_long_option(a, "--file")) return true;
        if (names_long_option(a, "--expression")) {
            script_given = true;
            if (a.find('=') != std::string_view::npos) scripts.push_back(a.substr(a.find('=') + 1));
            else {
                scripts.push_back(next);
                ++i;
            }
            continue;
        }
        if (names_long_option(a, "--line-length")) {
            if (a.find('=') == std::string_view::npos) ++i;
            continue;
        }
        if (a.starts_with("--")) continue;
        if (a.size() >= 2 && a[0] == '-') {
            for (std::size_t k = 1; k < a.size(); ++k) {
                if (a[k] == 'i' || a[k] == 'f') return true;
                if (a[k] == 'e' || a[k] == 'l') {
                    const std::string_view value = k + 1 < a.size() ? a.substr(k + 1) : next;
                    if (k + 1 == a.size()) ++i;
                    if (a[k] == 'e') {
                        script_given = true;
                        scripts.push_back(value);
                    }
                    break;
                }
            }
            continue;
        }
        if (!script_given) {
            script_given = true;
            scripts.push_back(a);
        }
    }
    return std::ranges::any_of(scripts, sed_script_runs_or_writes);
}

}  // namespace brind::approval::detail
