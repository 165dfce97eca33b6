#pragma once
// The Providers screen's commands: bridge_providers, bridge_provider_limits, bridge_models,
// bridge_update, bridge_save_providers and bridge_usage_summary, each deferred on the
// blocking pool.

#include "commands/dispatcher.hpp"

namespace brind::bridge {

void register_provider_commands(commands::Dispatcher::Registrar& registrar);

}  // namespace brind::bridge
