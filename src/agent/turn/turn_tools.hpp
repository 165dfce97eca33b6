#pragma once
// The tools a turn offers the model: the mode's list from the built-in catalogue and the
// running connectors, what the turn must not have taken out, the run's own three tools
// (research_plan, crew, knowledge_graph) put in, and the cap that keeps the list at 128.
//
// Connector tools are only ever offered under their namespaced "mcp__{id}__{tool}" names, so
// the executor's filters, groups and read-only rules recognise them; a definition that comes
// in under any other name is left out rather than offered in place of a built-in tool.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/run/agent_mode.hpp"
#include "agent/step/tool_filters.hpp"

namespace brind::tools {
class MediaModelSource;
class ToolDispatcher;
}

namespace brind::agent {

struct TurnFacts;

// Which of the live connector tools are asked for: the Chat side's, the read-only modes'
// (only tools trusted to read), or every tool.
enum class ConnectorOffer { chat, read_only, all };

// One live connector tool: its definition in the function-tool shape and its name as the
// server calls it (the media check compares that one).
struct ConnectorTool {
    nlohmann::json definition;
    std::string server_name;
};

// What the tool lists are built from. Every member may be empty.
struct TurnToolSources {
    // The hosted media catalogue for the generate_ tools' model choice; null: none.
    std::shared_ptr<const tools::MediaModelSource> media;
    // The connected servers' tools in `offer`, servers in connector-id order and each
    // server's tools in its own order. Empty: no connector is running.
    std::function<std::vector<ConnectorTool>(ConnectorOffer offer)> connector_tools;
    // The read-only test the Plan and Ask modes apply to every connector tool.
    ConnectorLookups lookups;
    // The dispatcher the calls go to: a tool it cannot run in this build (its module or the
    // service behind it is missing) is not offered, so tools appear as their modules land. The
    // run's own tools, which it does not run, are always offered. Null: every tool is offered.
    std::shared_ptr<const tools::ToolDispatcher> dispatcher;
};

// The list of tool schemas for `mode`: the Chat side's tools (capped), the whole catalogue
// with a working folder, or the folderless set; desktop tools only with `desktop_control`,
// in Plan and Ask nothing that changes things, and only tools this build can run. Never fails.
nlohmann::json tools_for_mode(bool has_work_folder, AgentMode mode, bool desktop_control,
                              const TurnToolSources& sources);

// Drops nameless and repeated tools and keeps at most 128, sharing the room the built-in
// tools leave among the connectors one tool each in turn.
void cap_tool_list(nlohmann::json& tools);
inline constexpr std::size_t k_tool_list_limit = 128;

// The run's own tool schemas.
nlohmann::json research_plan_schema();
nlohmann::json crew_schema();
nlohmann::json knowledge_graph_schema();

// What the turn's list needs beyond its facts.
struct TurnToolExtras {
    // Whether the project's knowledge graph can be asked this turn.
    bool knowledge_graph_available = false;
    // Looks at the project's graph (and may start a build a later turn can use) when it is
    // not available. Empty: nothing.
    std::function<void(const std::filesystem::path& folder)> refresh_knowledge_graph;
    // Whether saved notes can be kept: without them "remember" and "forget" are not offered.
    bool memory_available = true;
};

// The turn's tool list: JSON null when it offers none.
nlohmann::json turn_tool_list(const TurnFacts& facts, const TurnToolSources& sources, const TurnToolExtras& extras);

}  // namespace brind::agent
