#pragma once
// The user's connectors (MCP servers the agent may use): the record and connectors.json.
// There is no in-memory copy of the list; every user loads the file afresh.

#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brind::mcp {

// Field order is the order of the keys in the file.
struct Connector {
    std::string id;
    std::string name;
    std::string catalog;
    std::string kind;  // "stdio" or "http"; anything but "http" starts as stdio
    std::string command;
    std::vector<std::string> args;
    std::string dir;
    std::string url;
    std::vector<std::string> secret_env;       // secretEnv
    std::optional<std::string> secret_header;  // secretHeader
    std::string auth;                          // "oauth" or empty
    bool enabled = false;

    bool operator==(const Connector&) const = default;
};

// The data folder the file lives in (Services::data_dir); nothing while it is not known.
using DataDir = std::optional<std::filesystem::path>;

// connectors.json in the data folder, or nothing while the folder is not known yet.
std::optional<std::filesystem::path> connectors_file_path(const DataDir& data_dir);

// Serialises every change of the file: hold it across load, change and save.
std::mutex& connectors_file_lock();

// Never fails: a missing, unreadable or invalid file gives the empty list.
std::vector<Connector> load_connectors(const DataDir& data_dir);
// Parses the file's text; any bad element makes the whole list invalid.
Result<std::vector<Connector>> parse_connectors(std::string_view text);
// One connector as the file and the page have it: its twelve keys in field order.
nlohmann::ordered_json connector_json(const Connector& connector);
// The indented file form.
std::string connectors_file_text(const std::vector<Connector>& list);
// Writes the whole list through the atomic writer. A present file that cannot be read or
// parsed (which loaded as the empty list) is first renamed to
// "connectors.json.damaged-{unix ms}"; when that rename fails nothing is written, so the
// user's connectors are never saved over.
Result<void> save_connectors_file(const DataDir& data_dir, const std::vector<Connector>& list);

// The connector written at the first start, switched off.
Connector default_connector();
// Writes the default list when connectors.json does not exist; a failure is one line on
// standard error.
void seed_default_connectors(const DataDir& data_dir);

}  // namespace brind::mcp
