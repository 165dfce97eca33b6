#pragma once
// The agent run of one turn: set-up (route, key, effort, folder, client, prompt, tools) and
// the step loop until the turn ends. The job of the turn calls it and reports the outcome.

#include <cstdint>
#include <memory>
#include <string>

#include "agent/run/run_records.hpp"
#include "agent/turn/agent_services.hpp"
#include "agent/run/agent_turn.hpp"
#include "llm/provider_errors.hpp"
#include "platform/runtime.hpp"

namespace brind::agent {

// Blocks until the turn ends. A stop ends it with the plain error "cancelled"; provider
// failures keep their Transient record.
llm::ProviderResult<RunResult> run_agent(const AgentTurn& turn, const RunEnv& env);

}  // namespace brind::agent
