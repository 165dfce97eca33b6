#pragma once
// The page's commands of agent turns: starting one, stopping and steering it, answering its
// questions, and whether a session has a running turn.

namespace brind::commands {
class Dispatcher;
}

namespace brind::agent {

// run_agent_cmd, run_active, stop_agent, steer_agent, agent_confirm, agent_answer,
// pi_ui_response. They work on the dispatcher's services: its state and its event emitter.
void register_agent_commands(commands::Dispatcher& dispatcher);

}  // namespace brind::agent
