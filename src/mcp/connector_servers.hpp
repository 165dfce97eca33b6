#pragma once
// Starting and stopping connector servers, and the lifecycle jobs of the connector commands.
// Every start runs on a detached thread of its own and writes only the record it created;
// nothing here waits for a server to come up.

#include "mcp/connectors_file.hpp"
#include "platform/result.hpp"

#include <string_view>

namespace brind::mcp {

// (Re)starts the connector's server when it is enabled: a new "starting" record replaces the
// one under its id (whose server is ended), and a thread opens the session. A disabled
// connector changes nothing.
void start_connector_server(Connector connector);
// Takes the connector's record out of the table and ends its server; nothing when none.
void stop_connector(std::string_view connector_id);
// Stops and restarts the stored connector; "no connector {id}" when the file has none.
Result<void> restart_connector(const DataDir& data_dir, std::string_view connector_id);

// Start-up: the server of every enabled connector in the file.
void start_enabled_connectors(const DataDir& data_dir);
// Exit: every server the table holds.
void stop_all_connector_servers();

// The jobs of connectors_set_enabled, connectors_remove and connectors_sign_out.
Result<void> set_connector_enabled(const DataDir& data_dir, std::string_view connector_id, bool on);
Result<void> remove_connector(const DataDir& data_dir, std::string_view connector_id);
Result<void> sign_out_connector(const DataDir& data_dir, std::string_view connector_id);

}  // namespace brind::mcp
