#pragma once
// How the calls of one step are laid out before any of them runs: which calls are answered
// without running (a result the stream already produced, the look-first rule for questions,
// the per-step helper limit), how the rest are cut into groups that run one after another,
// and how many helpers of a group run at once with how many steps each.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "agent/step/model_step.hpp"
#include "agent/step/run_work_record.hpp"
#include "agent/step/tool_executor.hpp"
#include "llm/chat_client.hpp"

namespace brind::agent {

// What the model reads after "ERROR: " when it asks the user before looking at the project.
inline constexpr std::string_view k_ask_gate_text =
    "Not asked yet: this run has not looked at the project. Search it first (grep, glob, read_file) - most "
    "technical questions, like names, paths, types, formats, versions and how something works today, are "
    "answered by the code. Ask the user only about what the project cannot tell you: a choice, a preference, "
    "access, or intent. If it is still needed after looking, ask again.";

// One group: the indices of its calls in call order, and their shared class.
struct CallGroup {
    ToolConcurrency kind = ToolConcurrency::alone;
    std::vector<std::size_t> members;
};

// Consecutive read-only calls share a group, as do consecutive `task` calls; every other call
// is a group by itself.
std::vector<CallGroup> cut_into_groups(std::span<const llm::ToolCall> calls);

// Helpers one step may start: 16 for a crew the model leads itself, 4 otherwise.
std::uint32_t subagent_limit(const StepContext& context);

// The allowance of each call of a group with `pending` calls still to run. The run's steps
// left are shared out among the group's helpers (one share kept back), within 6 to 30.
SubagentAllowance group_allowance(const StepContext& context, bool top_level, std::size_t pending);

// How many calls of a crew's helper group run at once; nothing: all of them.
std::optional<std::size_t> subtask_width(const StepContext& context, std::size_t pending);

// The answers that stand in for running a call, in call order (nothing: the call runs).
// Takes matching early results out of `early` (each used once) and may set the record's
// ask_gate_used.
std::vector<std::optional<tools::ToolOutcome>> precheck_calls(std::span<const llm::ToolCall> calls,
                                                              std::vector<EarlyToolResult>& early,
                                                              const StepContext& context, RunWorkRecord& record);

}  // namespace brind::agent
