#pragma once
// Helpers: a second, short agent run inside the tool call that asked for it. The helper gets
// its own prompt, history and tool list, repeats the run's step machinery at depth 1 (steps
// drawn from the run's shared pool, tool calls that may not start helpers of their own, a
// `done` that ends it at once), and its final answer becomes the call's result. A stop of
// the run ends it with "cancelled".

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/step/model_step.hpp"
#include "agent/step/tool_executor.hpp"
#include "llm/chat_client.hpp"

namespace brind::agent {

inline constexpr std::size_t k_subagent_report_chars = 3'000;
inline constexpr std::size_t k_research_helper_report_chars = 6'000;
inline constexpr std::string_view k_report_cut_marker = "\n(report cut)";
inline constexpr std::string_view k_focused_subagent_lead =
    "You are a focused subagent inside BRINDLEMARSH, working for the same user as the agent that delegated to you.";

// The helper's system prompt for a subtask labelled `description`, with the memory block of
// the run's working folder when `memory_block` is set.
std::string subagent_prompt(const StepContext& parent, std::string_view description, const nlohmann::json& tools,
                            const MemoryBlock& memory_block = {});

// A research helper's prompt and tools (a run with a research session starts only these).
std::string research_helper_prompt(const StepContext& parent);
nlohmann::json research_helper_tools();
inline constexpr std::string_view k_research_helper_lead =
    "You are a research helper. A student is writing a report, and you research one section of it and hand back "
    "notes.";

// The parent's tools a helper may use: all but task, crew, update_plan, ask_user, remember,
// request_full_power and the desktop tools.
nlohmann::json subagent_tools(const nlohmann::json& parent_tools);

// The final answer as the parent reads it: "Subagent finished." for an empty one, cut at
// the report budget with a marker.
std::string subagent_report(std::string_view answer, bool research_helper);

// "[You have 2 steps left for this subtask. ...]", or nothing unless 1 to 3 are left.
std::optional<std::string> steps_left_note(std::uint32_t left);

// Runs one helper for the `task` call with at most `step_budget` steps. The helper's calls go
// through `services` like the run's.
llm::ProviderResult<tools::ToolOutcome> run_subagent(const StepContext& parent, const llm::ToolCall& call,
                                                     std::uint32_t step_budget, const ToolServices& services);

// One `task` call per research section, ids "{plan id}-{n}".
struct ResearchSection {
    std::string heading;
    std::string brief;
};
std::vector<llm::ToolCall> research_section_calls(std::string_view plan_id, std::string_view title,
                                                  const std::vector<ResearchSection>& sections);

}  // namespace brind::agent
