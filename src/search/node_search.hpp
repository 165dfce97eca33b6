#pragma once
// The last provider of web_search: the pi coding agent's web-access package, when it is
// installed, runs its own search code under node through two small scripts of ours (a runner
// and a TypeScript loader hook) that print one JSON answer.
//
// The scripts live in a 0700 folder of ours in the data folder and are rewritten, through a
// temporary file and a rename, only when their bytes differ; node gets only the environment
// it needs (no provider key reaches the package's code).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "platform/runtime.hpp"
#include "tools/programs/output_pump.hpp"

namespace brind::search {

inline constexpr std::string_view k_search_script_name = "search.mjs";
inline constexpr std::string_view k_loader_script_name = "ts-loader.mjs";
inline constexpr std::string_view k_node_search_folder_name = "websearch";
inline constexpr std::chrono::seconds k_node_search_limit{45};
inline constexpr std::chrono::milliseconds k_node_search_poll{40};
inline constexpr std::string_view k_node_search_not_available = "web search is not available right now";

struct NodeSearchOptions {
    // The scripts' folder, a 0700 folder of ours.
    std::filesystem::path script_folder;
    std::chrono::milliseconds limit = k_node_search_limit;
    std::chrono::milliseconds pump_grace = tools::k_pump_grace;
};

// The first of the package's places that is a folder: under PI_CODING_AGENT_DIR (else
// ~/.pi/agent) "npm/node_modules/pi-web-access", then "agent/npm/..." there, then
// ~/.pi/npm/...; the home is USERPROFILE, else HOME.
std::optional<std::filesystem::path> find_pi_web_access_package();

// The pi agent's program: BRINDLEMARSH_PI_PATH (trimmed) when it names a regular file, else
// the first of pi.cmd, pi.exe, pi.bat and pi in an absolute folder of PATH that the user may
// run (a .js, .mjs or .cjs file needs no execute bit: node runs it).
std::optional<std::filesystem::path> find_engine_binary();

// The node program: "node" beside the pi program when that is a regular file, else "node"
// looked up on PATH.
std::string node_program();

// {"ok": true, "query", "results"} as the script printed them, or the failure text.
Result<nlohmann::json> search_node_package(const std::filesystem::path& package, const std::string& query,
                                           unsigned max, const runtime::CancelToken& stop,
                                           const NodeSearchOptions& options);

// What node gets of this process's environment: PATH, HOME, USER, LANG, LC_*, TZ, TMPDIR, the
// proxy variables and PI_CODING_AGENT_DIR.
std::vector<std::pair<std::string, std::string>> node_search_environment();

// Writes the two scripts into `folder` where their bytes differ (never through a link).
Result<void> write_node_search_scripts(const std::filesystem::path& folder);

// The embedded scripts.
std::string_view node_search_script();
std::string_view node_loader_script();

}  // namespace brind::search
