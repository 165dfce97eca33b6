#pragma once
// The engine's RPC mode as this program speaks it: the two commands written to its standard
// input (the prompt and dialog answers), the answer text of its end-of-run event, and the
// exchange by which an extension inside the engine asks the user something. The page sees a
// "pi-ui-request" under an id of the dialog registry; the engine is answered under its own
// id, so two runs whose engines reuse an id never receive each other's answers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/run/answers.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace brind::engine {

inline constexpr std::string_view k_ui_request_event = "pi-ui-request";
// What a dialog with a time limit is given beyond it before the run answers it itself.
inline constexpr std::chrono::milliseconds k_dialog_grace{750};

// Writes the value as one compact JSON line, all of it; error "writing to the engine" over
// the OS text.
Result<void> send_engine_rpc(int engine_stdin, const nlohmann::json& value);

struct EngineUiRequest {
    std::string id;
    std::string method;
    std::optional<std::string> title, message;
    std::optional<std::vector<std::string>> options;
    std::optional<std::string> placeholder, prefill;
    std::optional<std::uint64_t> timeout_ms;
};
EngineUiRequest parse_engine_ui_request(const nlohmann::json& request);

// {"type":"extension_ui_response","id",...} with exactly one of cancelled, confirmed, value.
nlohmann::json build_engine_ui_response(std::string_view id, const agent::UiDialogAnswer& answer);

// The "pi-ui-request" payload: texts scrubbed of vendor names; `sessionId` only for a
// non-blank session.
nlohmann::json engine_ui_payload(const EngineUiRequest& request, std::string_view page_id,
                                 const std::optional<std::string>& session_id);

// The assistant texts of an "agent_end" event, a blank line between messages.
std::string agent_end_answer(const nlohmann::json& event);

// Sends one event to the page; absent when the run has no window.
using UiEmitter = std::function<void(const std::string& event, const nlohmann::json& payload)>;

struct DialogRun {
    int engine_stdin = -1;
    runtime::CancelToken stop;
    std::optional<std::string> session_id;
    UiEmitter emit;
};

// Shows the dialog, waits for the page's answer (its time-out plus k_dialog_grace, a stop
// ends the wait) and answers the engine; no window or no answer answers "cancelled". The
// error is a failed write to the engine.
Result<void> answer_engine_dialog(const DialogRun& run, const nlohmann::json& request);

}  // namespace brind::engine
