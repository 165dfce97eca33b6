#pragma once
// The one place where the hooks of a turn are put together from what other modules supply.
// Set-up calls it once and hands the result to every run through the services.

#include <memory>

#include "agent/prompt/context_sections.hpp"
#include "agent/step/step_loop.hpp"
#include "agent/step/step_phase.hpp"
#include "agent/step/tool_executor.hpp"
#include "agent/turn/turn_tools.hpp"

namespace brind::agent {

struct RunHookParts {
    // The approval gate, the tool dispatcher and the connector look-ups. Empty members keep
    // the safe form: no gate, nothing runs.
    ToolServices tools;
    // The step's tool phase. Empty: built over `tools` when they have a dispatcher; without one
    // calls that ran early get their results, the others the missing-result message.
    ToolPhase drive_tools;
    // The finish gate's look at the project's page (see PhaseServices). Empty: no page check.
    decltype(PhaseServices::check_app_page) check_app_page;
    // Memory, skills, chat groups, running connectors and the knowledge graph for the prompt's
    // context sections. Empty members leave their sections out.
    ContextServices context;
    // What the turn's tool list is built from: the media catalogue, the live connector tools
    // and the dispatcher. Empty members: no model choice, no connector tools, every tool
    // offered. With the dispatcher, a call of a tool it cannot run in this build is also
    // answered before the approval gate, so the user is never asked about it.
    TurnToolSources turn_tools;
    // Records the usage of each model call of a run. Empty: nothing is recorded.
    UsageRecorder record_usage;
    // The Chrome link's state for the prompt (the chrome module, through set-up). Empty
    // members: not linked, not installed.
    ChromeFacts chrome;
};

// The allowance of a call made at `depth`: the run itself may start helpers with up to 30
// steps; a helper may not.
SubagentAllowance allowance_at_depth(std::uint32_t depth);

RunHooks build_run_hooks(RunHookParts parts);

}  // namespace brind::agent
