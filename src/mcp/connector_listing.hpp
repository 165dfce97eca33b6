#pragma once
// The connectors screen's listing (each connector with its live state and whether the
// secrets or the sign-in it needs are stored) and the adding of a connector from a filled-in
// gallery form.

#include "mcp/connectors_file.hpp"
#include "platform/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace brind::mcp {

inline constexpr std::string_view k_plain_http_refused = "use an https:// address (plain http only for this computer)";
inline constexpr std::string_view k_reserved_secret_name = "oauth is a name the app keeps for itself";
inline constexpr std::string_view k_not_in_this_build = "this connector is not available in this build yet";
inline constexpr std::string_view k_secret_not_saved = "save the token in the credential store: ";

// The answer of connectors_list: one object per connector of connectors.json, in file
// order, with the connector's twelve keys and "state", "error", "tools", "hasSecrets",
// "signedIn". Never fails. Reads the credential store, which may wait for an unlock
// prompt: never call it on the main thread.
nlohmann::ordered_json list_connectors(const DataDir& data_dir);

// Makes a connector from the gallery entry `catalog` and the form's `values` (an object of
// texts, each trimmed; a missing or non-text value counts as empty), stores its secrets,
// appends it to connectors.json and starts its server. The new record.
Result<Connector> add_connector_from_catalogue(const DataDir& data_dir, std::string_view catalog,
                                               const nlohmann::json& values);
// The same without starting the server.
Result<Connector> add_connector_record(const DataDir& data_dir, std::string_view catalog,
                                       const nlohmann::json& values);

// The words of a typed command line: white space separates words outside double quotes,
// the quotes themselves are dropped, there is no escape character, empty words vanish.
std::vector<std::string> split_command_words(std::string_view line);

// The id base made from a typed name: ASCII letters (lower-cased) and digits, every run of
// anything else one "-", no "-" at either end, at most 64 characters.
std::string slugify_name(std::string_view name);

}  // namespace brind::mcp
