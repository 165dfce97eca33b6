#pragma once
// The one place an agent step talks to a model. It repairs the history so every tool call
// has exactly one result, streams the reply through the run's current client while the page
// watches it grow, stops when the user stops the run, throws a reply away and asks again
// when it narrates instead of acting or thinks far too long, retries passing provider
// failures with waits the page shows as reconnecting, picks up a key typed for the run,
// describes pictures in words for models that cannot see them, and records the call's usage.
//
// The call blocks on the calling thread. Each attempt gives the client a cancel flag of its
// own, raised by the run's stop flag or by the attempt's callbacks when they throw the reply
// away; afterwards the flags tell which of the two it was. Waits before a retry go through
// runtime::clock(), so a ManualClock makes them instant.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/events/event_emitter.hpp"
#include "agent/run/run_client.hpp"
#include "agent/events/stream_callbacks.hpp"
#include "llm/chat_client.hpp"
#include "llm/chat_message.hpp"
#include "llm/image_fallback.hpp"
#include "llm/provider_errors.hpp"
#include "llm/tool_args.hpp"
#include "platform/result.hpp"

namespace brind::runtime {
class CancelFlag;
}
namespace brind::state {
class AppState;
}

namespace brind::agent {

// The content of the result that stands in for a tool call nobody answered.
inline constexpr std::string_view k_missing_tool_result =
    "ERROR: no result was recorded for this call; continue without it.";

// Texts the model call adds or shows.
inline constexpr std::string_view k_thought_cap_notice =
    "The model thought past the limit for one reply - carrying on with shorter thinking.";
inline constexpr std::string_view k_thought_cap_nudge =
    "Your last turn was stopped while it was still thinking: the thought had run far past a plan. Thinking is not "
    "kept, so anything you drafted there is gone. Do not write files, scripts or long code in your thinking: plan in "
    "a few lines, then write the file directly with `write_file` (split a large file into several write and edit "
    "calls), or run the tool a skill ships for the job, and carry on with the task.";
inline constexpr std::string_view k_narration_nudge =
    "Your last reply was stopped and thrown away: it repeated itself or described steps and results it never "
    "actually ran, without calling the tools. Nothing it said was checked. Do not narrate or apologize. Make the "
    "next real tool call now, or call `done` with the summary if the work is finished.";
inline constexpr std::string_view k_pictures_described_notice =
    "This model cannot see pictures, so the app described them in words instead.";
inline constexpr std::string_view k_exhausted_reason = "Waiting for an account with room";

// Errors of the call besides "cancelled" and the client's own.
inline constexpr std::string_view k_silent_error =
    "The model stopped responding: the connection stayed open but sent nothing for ten minutes. This run was "
    "stopped there. Send the message again, or break the task into smaller steps.";
inline constexpr std::string_view k_all_busy_error = "All AI accounts are busy right now - please try again in a few minutes.";
inline constexpr std::string_view k_model_limit_error =
    "This model has reached its limit for now. Pick another model, or try again after it resets.";
inline constexpr std::string_view k_repeated_cut_error =
    "The reply was cut off before it could start, a few times in a row, so this request was stopped. Try again, or "
    "break the work into smaller steps.";

// How long an exhausted account may keep refusing before the call gives up, and the longest
// provider-requested wait the call still sits out.
inline constexpr std::chrono::seconds k_exhausted_give_up{1800};
inline constexpr std::uint64_t k_longest_reset_wait_secs = 1800;
// The longest wait before a retry when the provider named one.
inline constexpr std::uint64_t k_retry_after_cap_secs = 30;
inline constexpr std::chrono::milliseconds k_first_backoff{800};
// How far a passing failure (no connection, a 5xx, a busy provider) is retried: at most this
// many attempts in a row, and no wait that would carry the retrying past this long after the
// first of them. An exhausted account keeps its own, longer limit above.
inline constexpr std::uint32_t k_retry_attempt_limit = 10;
inline constexpr std::chrono::seconds k_retry_time_limit{180};
// Characters of a rejected key's error text shown beside it.
inline constexpr std::size_t k_key_rejected_detail_chars = 300;

// Records one call's usage; a failure is only written to standard error.
using UsageRecorder = std::function<Result<void>(std::string_view model, const llm::TokenUsage& usage,
                                                 bool double_weight, bool half_weight)>;
// Replaces the pictures of a history by descriptions in words.
using DescribeImages =
    std::function<Result<std::size_t>(const llm::VisionCallContext&, std::vector<llm::ChatMessage>&)>;

// What the model call reads of the run.
struct ModelCallContext {
    std::string session_id;
    std::optional<std::string> owner;  // the subagent the call works for; none for the run itself
    std::string model;                 // the model id the run asked for
    std::uint32_t depth = 0;
    EventEmitter& events;
    std::shared_ptr<const state::AppState> app_state;
    std::shared_ptr<RunClient> run_client;
    const runtime::CancelFlag* stop_flag = nullptr;  // may be null
    bool double_usage_weight = false;
    bool half_usage_weight = false;
    UsageRecorder record_usage;  // empty: nothing is recorded
    // A research run's citation state; used at depth 0 only.
    std::shared_ptr<const ResearchStreamHooks> research_session;
    // Empty: llm::describe_images_for_text_model.
    DescribeImages describe_images;
    // Records the token usage of one picture description; may be empty.
    std::function<void(const state::ModelRoute&, const llm::TokenUsage&)> record_vision_usage;
};

// Appends one missing-result tool message per pending id, in order, and empties `pending`.
void fill_missing_tool_results(std::vector<llm::ChatMessage>& history, std::vector<std::string>& pending);

// The history as it is sent: every tool call of an assistant message gets exactly one
// result (a synthetic one where none was recorded, placed before the next message that is not
// a tool result), and tool messages that answer no pending call are left out.
std::vector<llm::ChatMessage> repair_tool_history(std::span<const llm::ChatMessage> history);

// The wait before retrying after attempt `attempt` failed: the provider's own wait capped at
// 30 s, else 800 ms doubled per attempt up to 12.8 s plus up to 249 ms of jitter taken from
// the wall clock of runtime::clock().
std::chrono::milliseconds retry_wait(std::uint32_t attempt, std::optional<std::uint64_t> retry_after);

// The line put under the provider's own failure text when the retries give up: how long it
// was tried, and what the user can look at.
std::string retries_exhausted_line(std::uint32_t attempts, std::chrono::milliseconds spent);

// Whether an error text says the model cannot take pictures.
bool says_pictures_unsupported(std::string_view error_text);

// Whether a key is a gateway sign-in token (a JSON Web Token) rather than a typed key.
bool is_sign_in_token(std::string_view provider, std::string_view key);

// Streams one reply with the retries and fallbacks above. `history` is not changed; the
// sink (may be empty) is dropped when the call returns. Errors: "cancelled", the texts
// above, or the client's error unchanged (its Transient record kept).
llm::ProviderResult<llm::ModelReply> call_model_with_fallback(const ModelCallContext& context,
                                                              const nlohmann::json& tools,
                                                              std::span<const llm::ChatMessage> history,
                                                              ToolCallSink tool_call_sink = {});

// The process-wide tables of the model call (models that refused pictures, usage
// fingerprints by route tag), emptied for tests.
void reset_model_call_tables_for_tests();
bool model_refused_pictures(std::string_view provider, std::string_view model);

}  // namespace brind::agent
