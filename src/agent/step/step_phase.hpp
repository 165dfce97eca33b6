#pragma once
// The tool phase of one step: runs the step's calls, feeds every result back into the history
// in the order the model gave the calls, adds the follow-up messages the results call for,
// and tells the loop whether to go on, that the run has finished, or that it failed. Calls
// that only look run side by side in groups; every other call runs alone. A step holding a
// `done` call goes through the finish gate instead, one call at a time.
//
// The calls run on the blocking pool; the history, the run's record and its failure streak
// change only on the run's own thread, after a group, one call at a time in call order.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/step/finish_checks.hpp"
#include "agent/step/model_step.hpp"
#include "agent/step/run_work_record.hpp"
#include "agent/step/step_loop.hpp"
#include "agent/step/tool_executor.hpp"
#include "llm/chat_client.hpp"
#include "llm/chat_message.hpp"
#include "platform/runtime.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::agent {

// What the page check found: the address it opened and its problems (none: it opens fine).
struct PageCheckResult {
    std::string address;
    std::vector<std::string> problems;
};

struct PhaseServices {
    ToolServices tools;
    // Opens the project's page in a browser and looks at it; nothing when there is no page to
    // open. Runs on the blocking pool; the gate does not wait for it once the run is stopped.
    // Empty: no page check.
    std::function<std::optional<PageCheckResult>(const tools::ToolContext& env, const runtime::CancelToken& stop)>
        check_app_page;
};

// The state of one tool phase, borrowed from the run for the phase.
struct PhaseState {
    const StepContext& context;
    std::vector<llm::ChatMessage>& history;
    RunWorkRecord& record;
    RepeatFailureState& failures;
    bool top_level = true;
    const PhaseServices& services;
    // Follow-up messages of the step, appended after all its tool messages.
    std::vector<llm::ChatMessage> queued = {};
};

// The handling every finished call gets, in call order: the record, the result event, the
// tool message into the history at once, the effort put back after a failure, and the
// follow-ups (pictures, nudges) queued.
void handle_call_result(PhaseState& state, const llm::ToolCall& call, const tools::ToolOutcome& outcome);

// The end of a step that goes on: the queued follow-ups appended, then the browser guide (when
// a browser_ call ran) and the screenshot note.
void finish_step_messages(PhaseState& state, std::span<const llm::ToolCall> calls);

// The concurrent path, or the finish gate when any call is `done`.
llm::ProviderResult<ToolPhaseResult> drive_agent_steps(std::span<const llm::ToolCall> calls,
                                                       std::vector<EarlyToolResult> early_results,
                                                       PhaseState& state);

// The path of a step holding `done`: the calls one at a time and the finish checks.
llm::ProviderResult<ToolPhaseResult> run_finish_gate_step(std::span<const llm::ToolCall> calls, PhaseState& state);

// The step loop's tool phase over these services, for RunHooks::drive_tools.
ToolPhase make_tool_phase(PhaseServices services);

}  // namespace brind::agent
