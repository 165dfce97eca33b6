#pragma once
// The page's settings commands this module answers.

namespace brind::commands {
class Dispatcher;
}

namespace brind::settings {

// save_api_key, clear_api_key, set_runtime_key, api_key_state, get_api_key_status.
void register_settings_commands(commands::Dispatcher& dispatcher);

}  // namespace brind::settings
