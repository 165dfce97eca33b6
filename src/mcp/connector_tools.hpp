#pragma once
// The tools of running connectors as the agent sees them: their function-tool definitions
// for a turn, which of them each side and mode is offered, finding one again by its name,
// and the small steps the agent's tool selection applies to whole tool lists.
//
// Running servers are always taken in the byte order of their connector ids, so every turn
// gets the same list and a name two servers share always resolves to the same one. A tool's
// connector is the id stored in its live-server record, never one read back out of the
// sanitised tool name.

#include "mcp/connectors_file.hpp"
#include "mcp/live_servers.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brind::tools {
class MediaModelSource;
}

namespace brind::mcp {

// Which connector tools a turn is offered: the Chat side (the read-only tools of the
// gallery's chat connectors and of custom connectors that mark them so), the read-only
// modes Plan and Ask (tools marked read-only by a connector that is not a custom one), or
// every other mode (all tools).
enum class ConnectorToolScope { chat, read_only, all };

// The definitions {"type": "function", "function": {"name", "description", "parameters"}}
// of the tools of every "connected" server offered in `scope`, servers in connector-id
// order and each server's tools in its own order. The description is "[{connector name}
// connector] {description}", the name being the id when connectors.json has no record.
std::vector<nlohmann::json> connector_tool_definitions(const DataDir& data_dir, ConnectorToolScope scope);

// How many connector tools `scope` offers now (the Chat side's prompt mentions connectors
// only when this is not zero).
std::size_t live_connector_tool_count(const DataDir& data_dir, ConnectorToolScope scope);

// Whether a tool of a connector with catalogue id `catalog` may be used on the Chat side.
bool connector_tool_allowed_in_chat(std::string_view catalog, bool read_only, bool declared_read_only);

// A running server's tool, found by its model-facing name.
struct LiveTool {
    LiveServerHandle server;  // server->connector_id is the tool's connector
    McpToolEntry entry;
};

// The tool whose model-facing name is exactly `name`, on any server of the table whatever
// its state (a call to a server that is not connected then fails by itself); nothing when
// no server lists it.
std::optional<LiveTool> find_live_mcp_tool(std::string_view name);

// The Chat side's check of a called connector tool: a running server lists it, its
// connector is in connectors.json and enabled, and its catalogue lets it through.
bool connector_tool_usable_in_chat(const DataDir& data_dir, std::string_view name);

// Whether the running tool `name` is trusted to only read; false when no server lists it.
bool connector_tool_is_read_only(std::string_view name);

// ---- steps over whole tool lists (each tool's name at "/function/name") ----

// The names of the list's tools called "generate_image" or "generate_video", in order.
std::vector<std::string> media_tool_names(const nlohmann::json& tools);
// False only for a connector tool ("mcp__" name) whose part after its last "__" equals one
// of `media_names`: it would stand in for the built-in media tool of that name.
bool is_not_media_namesake(std::span<const std::string> media_names, const nlohmann::json& tool);
// Only the tools whose name begins with "desktop_" and has more than 7 characters.
nlohmann::json keep_desktop_tools(const nlohmann::json& tools);
// Leaves out the desktop tools when they are not allowed and every tool for which
// `changes_things(name)` holds; a tool without a name stays.
nlohmann::json drop_state_changing_tools(const nlohmann::json& tools, bool desktop_allowed,
                                         const std::function<bool(std::string_view name)>& changes_things);
// The Chat side's list: the catalogue's definition of each name in `names` (skipping names
// it lacks; "generate_image" falls back to the plain media definition), then `chat_own`,
// then `connector_definitions`, each group in its order.
nlohmann::json chat_tool_schemas(std::span<const std::string> names, const nlohmann::json& chat_own,
                                 std::span<const nlohmann::json> connector_definitions,
                                 const tools::MediaModelSource& media);

}  // namespace brind::mcp
