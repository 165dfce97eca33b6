#pragma once
// The page's settings commands this module answers.

namespace brind::commands {
class Dispatcher;
}

namespace brind::settings {

// The keys (save_api_key, clear_api_key, set_runtime_key, api_key_state, get_api_key_status),
// the settings record, custom providers, the model tables and backup route, and
// test_connection. measures_speed reads the agent's speed rule and is the agent's command.
void register_settings_commands(commands::Dispatcher& dispatcher);

}  // namespace brind::settings
