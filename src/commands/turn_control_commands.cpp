#include "commands/agent_commands.hpp"

#include "commands/dispatcher.hpp"

namespace brind::commands {

void register_turn_control_commands(Dispatcher&) {}

}  // namespace brind::commands
