#pragma once
// The page's commands of separate copies: bridge_copy_possible, bridge_copy_start,
// bridge_copy_status, bridge_copy_keep and bridge_copy_discard, each on the blocking pool.

namespace brind::commands {
class Dispatcher;
}

namespace brind::bridge {

void register_copy_commands(commands::Dispatcher& dispatcher);

}  // namespace brind::bridge
