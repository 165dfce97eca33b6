#pragma once
// The commands of agent turns and of the model clients, attached to the dispatcher.

namespace brind::commands {

class Dispatcher;

// provider_models, run_active.
void register_model_commands(Dispatcher& dispatcher);
// run_agent_cmd: starting a turn.
void register_turn_commands(Dispatcher& dispatcher);
// stop_agent, steer_agent, agent_confirm, agent_answer, pi_ui_response.
void register_turn_control_commands(Dispatcher& dispatcher);

}  // namespace brind::commands
