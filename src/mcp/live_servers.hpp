#pragma once
// Running connectors: the live-server record of each started connector server, the
// process-wide table from connector id to record, and the opening of a connector's session
// (transport, initialize, tool listing into tool entries).
//
// Locks: the table lock is held only while the map is copied or changed; a record's lock only
// while the record is read or written; neither is held while the other is taken, nor while a
// client is closed. connectors_file_lock() may be held while the table lock is taken, never
// the other way round.

#include "mcp/client_session.hpp"
#include "mcp/connectors_file.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brind::mcp {

inline constexpr std::string_view k_state_starting = "starting";
inline constexpr std::string_view k_state_connected = "connected";
inline constexpr std::string_view k_state_signin = "signin";
inline constexpr std::string_view k_state_error = "error";

// A tool description longer than this many characters is cut.
inline constexpr std::size_t k_tool_description_chars = 900;

// One tool of a running server.
struct McpToolEntry {
    std::string name;         // model-facing (tool_names.hpp)
    std::string server_name;  // as the server names it
    std::string description;
    nlohmann::json input_schema;
    bool read_only = false;           // trusted: never for a connector the user typed in
    bool declared_read_only = false;  // what the server's annotations say

    bool operator==(const McpToolEntry&) const = default;
};

// The record of one start of one connector's server; never reused for a second start.
struct LiveServer {
    explicit LiveServer(std::string id) : connector_id(std::move(id)) {}

    // The connector's id as stored, kept so that a tool finds its connector without undoing
    // the sanitising of its name.
    const std::string connector_id;

    mutable std::mutex mutex;  // the record lock: guards everything below
    std::string state{k_state_starting};
    std::vector<McpToolEntry> tools;
    std::optional<std::string> error;
    std::shared_ptr<McpClient> client;
    // Set when a stop or a replacing start took the record out; a start that ends after
    // that closes the server it brought up instead of storing it.
    bool retired = false;
};
using LiveServerHandle = std::shared_ptr<LiveServer>;

// What a record holds at one moment.
struct LiveServerView {
    std::string state;
    std::vector<McpToolEntry> tools;
    std::optional<std::string> error;
    std::shared_ptr<McpClient> client;
};
LiveServerView view_of(const LiveServer& record);

// ---- the live-server table ----

// Puts `record` under its connector id; the record stored there before, if any.
LiveServerHandle put_live_server(LiveServerHandle record);
// Takes the record of `connector_id` out of the table.
LiveServerHandle take_live_server(std::string_view connector_id);
// A copy of every (connector id, record) pair; no order.
std::vector<std::pair<std::string, LiveServerHandle>> list_live_connector_servers();
std::vector<LiveServerHandle> live_server_handles();
std::vector<std::string> live_server_ids();
// The record of `connector_id`, left in the table.
LiveServerHandle find_live_server(std::string_view connector_id);

// Marks a record taken out of the table as retired and closes its client (a standard-stream
// server is killed with its group and reaped; requests waiting on it fail at once).
void retire_live_server(const LiveServerHandle& record);

// ---- session opening ----

struct OpenSession {
    std::shared_ptr<McpClient> client;
    std::vector<McpToolEntry> tools;
};

// The tool entries of one listing (the tool objects of every page, in order), after the
// connector's catalogue filters.
std::vector<McpToolEntry> connector_tool_entries(const Connector& connector, const nlohmann::json& tools);

// Opens the transport, initializes and lists the tools; a standard-stream server whose
// session fails to open is killed before the error is returned.
McpResult<OpenSession> open_connector_session(const Connector& connector);

// The body of a start's thread: opens the session and writes the outcome into `record`.
// When the record was retired meanwhile, the server just opened is closed instead.
void run_connector_start(const Connector& connector, const LiveServerHandle& record);

}  // namespace brind::mcp
