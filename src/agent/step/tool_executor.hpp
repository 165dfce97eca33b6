#pragma once
// Carries out one tool call the model asked for: decides whether it may run at all (side,
// mode, crew plan, file claims), answers the agent's own tools itself, and hands every other
// call through the approval gate to the tool dispatcher on the blocking pool. Every call ends
// with exactly one outcome; a refusal is an ordinary outcome with ok false that the model
// reads and works around. Only a stop while the call waits for the user fails it outright.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/step/ask_arm.hpp"
#include "agent/step/delegation.hpp"
#include "agent/step/model_step.hpp"
#include "agent/step/tool_filters.hpp"
#include "agent/step/tool_handoff.hpp"
#include "llm/chat_client.hpp"
#include "llm/provider_errors.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::agent {

// Whether a call may start helpers, and the steps a helper started by `task` gets.
struct SubagentAllowance {
    bool may_start_subagents = false;
    std::uint32_t subagent_step_budget = 0;
};

// The approval gate: given the trimmed name, the call's context and its arguments (media
// paths already made full), nothing to go ahead, an outcome that refuses the call, or the
// error "cancelled" when the run is stopped while the user is asked.
using ToolGate = std::function<llm::ProviderResult<std::optional<tools::ToolOutcome>>(
    std::string_view name, const StepContext& context, const nlohmann::json& arguments)>;

// The tool dispatcher, run on the blocking pool: the call's environment (or none), the tool
// name exactly as the model sent it, the arguments and the run's stop flag. A tool's own
// failure is an outcome with ok false; a throw is turned into "tool failed".
using ToolDispatch = std::function<tools::ToolOutcome(const std::optional<tools::ToolContext>& env,
                                                      std::string_view name, const nlohmann::json& arguments,
                                                      const runtime::CancelToken& stop)>;

// The memory notes for a helper's prompt, for the run's working folder (none: no folder).
using MemoryBlock = std::function<std::string(const std::optional<std::filesystem::path>& working_folder)>;

// What the executor reaches beyond the agent, filled at set-up. No gate: every call that
// needs one is refused, so nothing runs unchecked. No dispatcher: gated calls fail.
struct ToolServices {
    ToolGate gate;
    ToolDispatch dispatch;
    ConnectorLookups connectors;
    // What the ask_user arm reaches beyond the agent.
    AskServices ask;
    // The second agent runtimes `pi_run` hands work to; empty members: not in this build.
    DelegationServices delegation;
    // The memory block of helpers' prompts. Empty: helpers get none.
    MemoryBlock memory_block;
    // How long a dispatched call may run on after a stop before it is abandoned.
    std::chrono::milliseconds stopped_call_grace = k_stopped_call_grace;
};

// Yields the call's outcome, or fails with "cancelled" when the run is stopped while the
// call waits for an answer or an approval, or when a dispatched call is still running the
// grace after a stop.
llm::ProviderResult<tools::ToolOutcome> execute_tool_call(const SubagentAllowance& allowance,
                                                          const StepContext& context, const llm::ToolCall& call,
                                                          const ToolServices& services);

// {summary, "ERROR: " + message, no detail, ok false}.
tools::ToolOutcome format_tool_error_text(std::string summary, std::string_view message);

// Whether a use_skill call saves a file: its "save" is a text that is not empty after trimming.
bool use_skill_saves_file(const nlohmann::json& arguments);

// The path arguments a file-changing call writes, in order, each as given.
std::vector<std::string> paths_written_by_call(std::string_view name, const nlohmann::json& arguments);

}  // namespace brind::agent
