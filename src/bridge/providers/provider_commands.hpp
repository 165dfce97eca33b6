#pragma once
// The Providers screen's commands: bridge_providers, bridge_provider_limits, bridge_models,
// bridge_update, bridge_save_providers and bridge_usage_summary, each deferred on the
// blocking pool.

namespace brind::commands {
class Dispatcher;
}

namespace brind::bridge {

void register_provider_commands(commands::Dispatcher& dispatcher);

}  // namespace brind::bridge
