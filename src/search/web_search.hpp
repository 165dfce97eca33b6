#pragma once
// The web_search tool: a chain of providers tried in a fixed order (the hosted Exa endpoint,
// the hosted backend's web-search function while the account key is known, Bing and
// DuckDuckGo over HTTP, the same engines in a hidden browser, a node search script), behind a
// 15-minute cache and a per-run failure counter that makes the tool refuse once three
// searches of one run came back empty.
//
// The cache, the failure table and the hosted pause mark are process-wide, each behind its own
// mutex, which is never held across a request or a wait. Time is the injectable clock's.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace brind::search {

using StopFlag = runtime::CancelToken;

// Whether the run behind `stop` (which may be empty) was stopped.
inline bool stop_raised(const StopFlag& stop) { return stop && stop->raised(); }

inline constexpr std::chrono::seconds k_search_cache_fresh{900};
inline constexpr std::size_t k_search_cache_entries = 200;
inline constexpr std::chrono::seconds k_search_failure_kept{3600};
inline constexpr std::uint32_t k_search_failures_allowed = 3;
inline constexpr std::chrono::seconds k_hosted_search_pause{600};
inline constexpr std::chrono::seconds k_hosted_search_limit{8};

inline constexpr std::string_view k_missing_query = "missing string argument 'query'";
inline constexpr std::string_view k_search_refused =
    "web search is not returning anything useful right now - it failed several times in a row in this task. Do not "
    "call web_search again in this task. Answer from what you already know, tell the user plainly that a live search "
    "was not possible, and never invent a source or a link.";

// The providers around the engines over HTTP, and the account key. An empty provider answers
// nothing, so the chain moves on. fill_search_fallbacks (search_fallbacks.hpp) fills exa,
// hidden_browser, find_node_package and node_search.
struct SearchProviders {
    // The hosted Exa endpoint: a WebSearchResult, or nothing.
    std::function<std::optional<nlohmann::json>(const std::string& query, unsigned max, const StopFlag& stop)> exa;
    // The engines rendered by a hidden browser: a WebSearchResult, or an error.
    std::function<Result<nlohmann::json>(const std::string& query, unsigned max, const StopFlag& stop)> hidden_browser;
    // The outside coding agent's package folder for the node search script, and the script run.
    std::function<std::optional<std::filesystem::path>()> find_node_package;
    std::function<Result<nlohmann::json>(const std::filesystem::path& package, const std::string& query, unsigned max,
                                         const StopFlag& stop)>
        node_search;
    // The user's account key with the hosted services.
    std::function<std::optional<std::string>()> account_key;
};

// The tool: {"ok": true, "query", "results"} or the error text for the model.
Result<nlohmann::json> web_search(const SearchProviders& providers, const nlohmann::json& args, const StopFlag& stop);

// "{max}|{query trimmed and lower-cased}"
std::string web_search_cache_key(std::string_view query, unsigned max);
void search_cache(std::string_view query, unsigned max, const nlohmann::json& result);

// The items that talk about the query: enough of its words (3 characters or more, not a stop
// word) occur in their title, snippet and address; at most `max` of them.
nlohmann::json shape_search_results(const nlohmann::json& items, std::string_view query, unsigned max);

// The failure table's writers, for the run that owns `stop`.
void record_search_failure(const StopFlag& stop);
void clear_search_failures(const StopFlag& stop);

nlohmann::json hosted_search_result(std::string_view query, nlohmann::json items);

struct HostedAnswer {
    long status = 0;
    nlohmann::json body;  // null when the body is not JSON
};
// One POST to the hosted web-search function; nothing on a transport failure, the time
// limit or a stop.
std::optional<HostedAnswer> post_hosted_search(const std::string& key, const std::string& query, unsigned max,
                                               const StopFlag& stop);

// Empties the cache, the failure table and the pause mark (tests only).
void reset_search_tables_for_tests();

}  // namespace brind::search
