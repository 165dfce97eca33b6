#pragma once
// The groups of page commands this module attaches, one file each (private to src/settings).

#include "commands/dispatcher.hpp"

namespace brind::settings::detail {

using Registrar = commands::Dispatcher::Registrar;

// get_settings, save_settings, set_approval, set_diagrams, set_reply_length.
void add_settings_record_commands(Registrar& r);
// custom_providers, save_custom_provider, remove_custom_provider.
void add_custom_provider_commands(Registrar& r);
// set_alias_labels, set_alias_multiples, set_alias_paces, set_alias_routes, usage_rates,
// set_house_settings, set_backup_route.
void add_model_table_commands(Registrar& r);
// test_connection.
void add_connection_test_commands(Registrar& r);

}  // namespace brind::settings::detail
