#pragma once
// Finding the lines that contain a text, ignoring ASCII case, in the files under a folder, with
// caps on how many files are considered, how big a file may be and how much is returned.
// Files are read on several threads; the matches, the caps and `truncated` follow the walk
// order exactly, as if one thread had read the files one after another.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::tools {

struct GrepLimits {
    std::size_t max_files;       // regular files considered before the walk stops, truncated
    std::uint64_t max_file_bytes;  // a larger file is skipped
    std::size_t max_matches;     // the search stops at this many matches, truncated
    std::size_t max_text_chars;  // a match's trimmed line is cut to this many characters
};
// What the grep tool allows one call.
inline constexpr GrepLimits k_grep_tool_limits{20'000, 1'000'000, 200, 240};

struct GrepMatch {
    std::string file;  // relative to the searched folder; "" when the folder is the file
    std::uint64_t line = 0;  // from 1
    std::string text;  // the line trimmed and cut
    bool operator==(const GrepMatch&) const = default;
};

struct GrepOutcome {
    std::vector<GrepMatch> matches;  // in walk order
    bool truncated = false;
};

// Whether a file of that name (relative to the searched folder) passes the optional filter:
// "*" takes every file, "*.ext" the names ending in ".ext", anything else only that exact
// name; leading "./" are ignored.
bool grep_filter_accepts(std::string_view filter, std::string_view name);

// Searches `folder` (a folder, or one file) for `query`. Files that cannot be read, are not
// valid UTF-8 or are over the size cap are skipped without a word; a missing folder has no
// matches. `threads` 0 picks a number by the machine.
GrepOutcome grep_files(std::string_view folder, std::string_view query, const std::optional<std::string>& filter,
                       const GrepLimits& limits, std::size_t threads = 0);

}  // namespace brind::tools
