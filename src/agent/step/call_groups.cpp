#include "agent/step/call_groups.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "platform/text.hpp"

namespace brind::agent {

namespace {

constexpr std::uint32_t k_crew_subagent_limit = 16;
constexpr std::uint32_t k_step_subagent_limit = 4;
constexpr std::uint32_t k_min_helper_steps = 6;
constexpr std::uint32_t k_max_helper_steps = 30;
constexpr std::size_t k_helpers_at_once = 4;

// Having used any of these, the run has looked at the project.
constexpr std::array<std::string_view, 6> k_looking_tools = {"read_file", "grep",       "glob",
                                                              "list_dir",  "git_status", "task"};

std::optional<tools::ToolOutcome> take_early_result(const llm::ToolCall& call, std::string_view name,
                                                    std::vector<EarlyToolResult>& early) {
    const auto match = std::ranges::find_if(early, [&](const EarlyToolResult& e) {
        return e.name == name && same_json_value(e.arguments, call.arguments);
    });
    if (match == early.end()) return std::nullopt;
    tools::ToolOutcome outcome = std::move(match->outcome);
    early.erase(match);
    return outcome;
}

bool has_looked(const RunWorkRecord& record) {
    return std::ranges::any_of(k_looking_tools,
                               [&](std::string_view t) { return record.tool_names.contains(std::string(t)); });
}

}  // namespace

std::vector<CallGroup> cut_into_groups(std::span<const llm::ToolCall> calls) {
    std::vector<CallGroup> groups;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const ToolConcurrency kind = tool_concurrency_class(calls[i].name);
        if (kind == ToolConcurrency::alone || groups.empty() || groups.back().kind != kind)
            groups.push_back(CallGroup{kind, {}});
        groups.back().members.push_back(i);
    }
    return groups;
}

std::uint32_t subagent_limit(const StepContext& context) {
    return context.crew_enabled && !context.swarm_auto && !context.swarm_turn ? k_crew_subagent_limit
                                                                              : k_step_subagent_limit;
}

SubagentAllowance group_allowance(const StepContext& context, bool top_level, std::size_t pending) {
    if (!top_level) return {};
    if (!context.crew_enabled) return {true, k_max_helper_steps};
    const std::uint64_t pool = context.step_budget ? context.step_budget->load() : context.step_limit;
    const std::uint64_t share = pool / (static_cast<std::uint64_t>(pending) + 1);
    return {true, static_cast<std::uint32_t>(
                      std::clamp<std::uint64_t>(share, k_min_helper_steps, k_max_helper_steps))};
}

std::optional<std::size_t> subtask_width(const StepContext& context, std::size_t pending) {
    if (!context.crew_enabled) return std::nullopt;
    const std::size_t wanted = context.swarm_auto ? pending : context.swarm_workers;
    const std::size_t cap = k_helpers_at_once + (context.own_key() ? k_helpers_at_once : 0);
    return std::max<std::size_t>(1, std::min(wanted, cap));
}

std::vector<std::optional<tools::ToolOutcome>> precheck_calls(std::span<const llm::ToolCall> calls,
                                                              std::vector<EarlyToolResult>& early,
                                                              const StepContext& context, RunWorkRecord& record) {
    std::vector<std::optional<tools::ToolOutcome>> slots(calls.size());
    const std::uint32_t limit = subagent_limit(context);
    std::uint32_t tasks = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const std::string_view name = text::trim(calls[i].name);
        if (auto outcome = take_early_result(calls[i], name, early)) {
            slots[i] = std::move(outcome);
        } else if (name == "ask_user") {
            if (context.tool_env && !record.ask_gate_used && !has_looked(record)) {
                record.ask_gate_used = true;
                slots[i] = format_tool_error_text("Looking in the project first", k_ask_gate_text);
            }
        } else if (name == "task" && ++tasks > limit) {
            slots[i] = format_tool_error_text("task refused", "at most " + std::to_string(limit) +
                                                                  " subagents run per step - start the rest "
                                                                  "once these report back");
        }
    }
    return slots;
}

}  // namespace brind::agent
