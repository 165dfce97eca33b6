#include "agent/step_phase.hpp"

namespace brind::agent {

// FIXME: the finish-gate work replaces this placeholder.
llm::ProviderResult<ToolPhaseResult> run_finish_gate_step(std::span<const llm::ToolCall>, PhaseState&) {
    return ToolPhaseResult{};
}

}  // namespace brind::agent
