#pragma once
// The first provider of web_search: one stateless JSON-RPC tools/call of the hosted MCP
// endpoint's web_search_exa tool, sent without the MCP start-up exchange. The answer comes as
// plain JSON or as a server-sent event stream; its text holds the results as labelled blocks.
//
// A process-wide pause mark (behind its own mutex, on the injectable clock) keeps every run from
// asking again for a minute after a failed request and for ten minutes after a rate limit.
// Every failure answers nothing, so the chain moves on; nothing here throws.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/runtime.hpp"

namespace brind::search {

inline constexpr std::string_view k_exa_user_agent = "BRINDLEMARSH/0.1.0";
// The member the endpoint puts in a body when the caller asked too often, written exactly so.
inline constexpr std::string_view k_exa_rate_limit_marker = "\"ai.exa/rateLimited\":true";
inline constexpr std::chrono::seconds k_exa_request_limit{8};
inline constexpr std::chrono::seconds k_exa_failure_pause{60};
inline constexpr std::chrono::seconds k_exa_rate_limit_pause{600};
inline constexpr std::size_t k_exa_snippet_chars = 400;

struct ExaOptions {
    std::chrono::milliseconds request_limit = k_exa_request_limit;
};

// {"ok": true, "query", "results"} with 1 to `max` items, or nothing.
std::optional<nlohmann::json> search_exa(const std::string& query, unsigned max, const runtime::CancelToken& stop,
                                         const ExaOptions& options = {});

struct ExaAnswer {
    long status = 0;
    std::string body;  // empty when it could not be read
};
enum class ExaNoAnswer { failed, stopped };
// The request itself: the status and the body, or why there is none.
std::expected<ExaAnswer, ExaNoAnswer> post_exa_search(const nlohmann::json& request, const runtime::CancelToken& stop,
                                                      const ExaOptions& options = {});

// The endpoint is left alone for `pause` from now.
void back_off_exa(std::chrono::seconds pause);

// The JSON-RPC request of one search.
nlohmann::json exa_request(const std::string& query, unsigned max);
// The reply to the request in a body (the first "data:" line, or the whole body, that is the
// response to id 1); nothing when there is none.
std::optional<nlohmann::json> exa_reply(std::string_view body);
// The result items of the reply's text, at most `max`.
nlohmann::json exa_items(std::string_view text, unsigned max);
// One labelled block: an item, or nothing when it has no title or no web address.
std::optional<nlohmann::json> exa_block_item(std::string_view block);

// Clears the pause mark (tests only).
void reset_exa_pause_for_tests();

}  // namespace brind::search
