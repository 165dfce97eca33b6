#pragma once
// The page's bridge commands.

namespace brind::commands {
class Dispatcher;
}

namespace brind::bridge {

// Attaches bridge_drivers.
void register_bridge_commands(commands::Dispatcher& dispatcher);

}  // namespace brind::bridge
