#pragma once
// The request and answer between back-end code on a worker thread and the interface's own
// browser tabs: a request goes to the page of window "main" as the event "browser-request",
// the page acts and answers with the command browser_result, and the waiting caller gets the
// answer. Ids are unguessable, so nothing but the page that got the request can answer it.

#include "platform/result.hpp"
#include "platform/runtime.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brind::shell {
class App;
}

namespace brind::pane {

inline constexpr const char* k_browser_request_event = "browser-request";
inline constexpr std::string_view k_browser_action_failed_text = "the browser action failed";
inline constexpr std::string_view k_no_answer_text = "the browser window did not answer";
// A wait looks at the stop flag and the deadline at least this often.
inline constexpr std::chrono::milliseconds k_bridge_slice{150};
// The deadlines of the callers, in seconds.
inline constexpr int k_browser_action_seconds = 30;
inline constexpr int k_claim_seconds = 10;
inline constexpr int k_inspect_seconds = 8;

// Hands one request ({id, action, session, args}) to the page; an error when it cannot.
using BrowserRequestSink = std::function<Result<void>(const nlohmann::json& request)>;

// Sends one request and waits for its answer ({ok: true, result} or {ok: false, error}) at
// most `seconds` on the process clock, ending with "cancelled" within a slice of a stop.
// Never on the main thread. Errors: "could not reach the browser window: ...", "cancelled",
// "the browser window did not answer within {seconds}s".
Result<nlohmann::json> send_browser_request(const BrowserRequestSink& sink, std::string_view session,
                                            std::string_view action, const nlohmann::json& args,
                                            const runtime::CancelToken& stop, int seconds);
// The same to the page of window "main" of `app`.
Result<nlohmann::json> send_browser_request(shell::App& app, std::string_view session, std::string_view action,
                                            const nlohmann::json& args, const runtime::CancelToken& stop,
                                            int seconds);

// One waiting request.
class BrowserWaiter;
// The waiter of `id`, taken out of the table; null when there is none.
std::shared_ptr<BrowserWaiter> take_browser_waiter(std::string_view id);

// The answer the page reports: `result` and `error` absent or null count as absent.
nlohmann::json browser_answer(bool ok, const nlohmann::json& result, const nlohmann::json& error);
// Hands `answer` to the waiter of `id`; an unknown, late or repeated id is dropped silently.
void deliver_browser_answer(std::string_view id, nlohmann::json answer);

// The requests waiting now (tests).
std::size_t pending_browser_requests();

}  // namespace brind::pane
