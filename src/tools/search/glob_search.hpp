#pragma once
// Finding paths by glob pattern under a root folder, with caps on how much is examined and
// returned, and the run's stop flag.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace brind::tools {

struct GlobLimits {
    std::size_t max_entries;  // entries examined before the walk stops, truncated
    std::size_t max_matches;  // the walk stops at this many matches, truncated
};
// What the glob tool allows one call.
inline constexpr GlobLimits k_glob_tool_limits{50'000, 500};

struct GlobOutcome {
    std::vector<std::string> matches;  // in walk order; relative to the root where under it
    bool truncated = false;
};

// The entries that match `pattern`: an absolute pattern against their full paths, any other
// against their paths relative to `root`. A trailing `**` takes everything below it. Folders of
// the skipped list are not entered unless the pattern names them (in any letter case). Unless
// `unconfined`, a match whose real path lies outside the real root is left out. Errors:
// "invalid glob pattern: {reason}", "cancelled" when `stop` is raised during the walk.
Result<GlobOutcome> glob_files(std::string_view root, std::string_view pattern, bool unconfined,
                               const runtime::CancelToken& stop, const GlobLimits& limits);

}  // namespace brind::tools
