#include "agent/agent_run.hpp"

namespace brind::agent {

llm::ProviderResult<RunResult> run_agent(const AgentTurn&, const RunEnv&) {
    return std::unexpected(llm::ProviderError(Error("the agent run is not available in this build yet")));
}

}  // namespace brind::agent
