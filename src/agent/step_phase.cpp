#include "agent/step_phase.hpp"

namespace brind::agent {

// FIXME: the tool-phase work replaces these placeholders.
void handle_call_result(PhaseState&, const llm::ToolCall&, const tools::ToolOutcome&) {}
void finish_step_messages(PhaseState&, std::span<const llm::ToolCall>) {}
llm::ProviderResult<ToolPhaseResult> drive_agent_steps(std::span<const llm::ToolCall>, std::vector<EarlyToolResult>,
                                                       PhaseState&) {
    return ToolPhaseResult{};
}
ToolPhase make_tool_phase(PhaseServices) { return {}; }

}  // namespace brind::agent
