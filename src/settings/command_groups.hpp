#pragma once
// The groups of page commands this module attaches, one file each (private to src/settings).

#include <string_view>

namespace brind::commands {
class Dispatcher;
}

namespace brind::settings::detail {

// The owner name every settings command is registered under.
inline constexpr std::string_view k_settings_module = "settings";

// get_settings, save_settings, set_approval, set_diagrams, set_reply_length.
void add_settings_record_commands(commands::Dispatcher& dispatcher);
// custom_providers, save_custom_provider, remove_custom_provider.
void add_custom_provider_commands(commands::Dispatcher& dispatcher);
// set_alias_labels, set_alias_multiples, set_alias_paces, set_alias_routes, usage_rates,
// set_house_settings, set_backup_route.
void add_model_table_commands(commands::Dispatcher& dispatcher);
// test_connection.
void add_connection_test_commands(commands::Dispatcher& dispatcher);

}  // namespace brind::settings::detail
