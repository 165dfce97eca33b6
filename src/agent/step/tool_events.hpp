#pragma once
// Every tool call of a run shows on the page as a pair of events, `tool_call` when it starts
// and `tool_result` when it ends, unless the call is hidden for the chat's mode or model. A
// running call gives way to the user's stop: once the stop is raised it has a short grace to
// end with its real result, after which it is abandoned (it runs to its end on its own thread
// and its result is dropped). The loop makes calls of its own too (the test command, the repo
// state before a run may finish); they are shown, counted and recorded like the model's.

#include <chrono>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/step/model_step.hpp"
#include "agent/step/run_work_record.hpp"
#include "agent/step/tool_executor.hpp"
#include "llm/chat_client.hpp"
#include "llm/provider_errors.hpp"

namespace brind::agent {

// How long a running call may go on after the stop before it is abandoned; measured on
// clock::clock(), so tests move it by hand.
inline constexpr std::chrono::milliseconds k_stop_grace = k_stopped_call_grace;

// Sends `tool_call` for the call (name trimmed), unless the call is hidden.
void emit_tool_call_event(const StepContext& context, const llm::ToolCall& call);
// Sends `tool_result` for the call with the outcome's summary and detail, unless hidden.
void emit_tool_result_event(const StepContext& context, const llm::ToolCall& call, const tools::ToolOutcome& outcome);

// Runs the call through the executor, raced against the run's stop flag: the outcome, or
// "cancelled" when the call is still running k_stop_grace after the stop.
llm::ProviderResult<tools::ToolOutcome> run_tool_call_unless_stopped(const SubagentAllowance& allowance,
                                                                     const StepContext& context,
                                                                     const llm::ToolCall& call,
                                                                     const ToolServices& services);

// One call on the loop's own account, id "call_bm_verify_{name}_{n}" with n the record's call
// count plus one: shown, counted and recorded like a model call. "cancelled" on a stop, with
// no result event and no record update.
llm::ProviderResult<tools::ToolOutcome> run_loop_tool_call(const StepContext& context, RunWorkRecord& record,
                                                           std::string_view name, nlohmann::json arguments,
                                                           const ToolServices& services);

}  // namespace brind::agent
