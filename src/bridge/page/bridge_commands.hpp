#pragma once
// The page's bridge commands.

namespace brind::commands {
class Dispatcher;
}

namespace brind::bridge {

// Attaches bridge_drivers and the bridged chat's bridge_run, bridge_active, bridge_answer,
// bridge_stop and bridge_close, the Providers screen's commands (provider_commands.hpp), and
// the separate copies' commands (copies_commands.hpp).
void register_bridge_commands(commands::Dispatcher& dispatcher);

}  // namespace brind::bridge
