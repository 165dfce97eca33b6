#include "agent/turn/turn_tools.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "agent/step/step_loop.hpp"
#include "tools/dispatch/dispatcher.hpp"
#include "tools/catalogue/tool_catalogue.hpp"

namespace brind::agent {

namespace {

using nlohmann::json;

const std::array<std::string, 10> k_chat_names = {"web_search",  "ask_user",      "remember",    "generate_image",
                                                  "view_image",  "watch_video",   "read_page",   "read_document",
                                                  "list_folder", "find_files"};
const std::array<std::string, 11> k_folderless_names = {"web_search", "generate_image", "generate_video", "watch_video",
                                                        "view_image", "ask_user",       "remember",       "update_plan",
                                                        "use_skill",  "save_skill",     "done"};
const std::array<std::string, 2> k_research_names = {"ask_user", "read_document"};

constexpr std::string_view k_agentic_pi_run_description =
    "Delegate a task to the second agent runtime running on this machine, which does the hands-on work in this mode. "
    "It has its own tool set besides the project's files. Write the prompt as one complete, self-contained "
    "instruction: the runtime works unattended and cannot ask the user a question, so it must decide everything "
    "itself and say what it assumed. Returns the agent's final text output.";

const tools::MediaModelSource& media_of(const TurnToolSources& sources) {
    static const tools::MediaModelSource no_media;
    return sources.media ? *sources.media : no_media;
}

// The tool's name, or nothing when it has none that is a string.
std::optional<std::string> name_of(const json& tool) {
    static const json::json_pointer pointer("/function/name");
    if (!tool.is_object() || !tool.contains(pointer) || !tool.at(pointer).is_string()) return std::nullopt;
    return tool.at(pointer).get<std::string>();
}

bool is_desktop_tool(std::string_view name) { return name.starts_with("desktop_"); }

// False for a tool whose module or service this build lacks: offered, it would do nothing.
bool runs_here(const TurnToolSources& sources, const json& tool) {
    if (!sources.dispatcher) return true;
    const auto name = name_of(tool);
    return !name || sources.dispatcher->can_run(*name) != tools::CanRun::no;
}

void keep_runnable(json& tools, const TurnToolSources& sources) {
    if (!sources.dispatcher) return;
    json kept = json::array();
    for (json& tool : tools)
        if (runs_here(sources, tool)) kept.push_back(std::move(tool));
    tools = std::move(kept);
}

void remove_named(json& tools, std::initializer_list<std::string_view> names) {
    json kept = json::array();
    for (json& tool : tools) {
        const auto name = name_of(tool);
        if (name && std::ranges::find(names, *name) != names.end()) continue;
        kept.push_back(std::move(tool));
    }
    tools = std::move(kept);
}

// The live connector tools of `offer`, only those offered under a namespaced name.
std::vector<ConnectorTool> connector_tools(const TurnToolSources& sources, ConnectorOffer offer) {
    if (!sources.connector_tools) return {};
    std::vector<ConnectorTool> tools = sources.connector_tools(offer);
    std::erase_if(tools, [](const ConnectorTool& tool) {
        const auto name = name_of(tool.definition);
        return !name || !is_connector_tool_name(*name);
    });
    return tools;
}

json chat_tools(const TurnToolSources& sources) {
    const tools::MediaModelSource& media = media_of(sources);
    json list = json::array();
    for (const std::string& name : k_chat_names) {
        if (auto schema = tools::find_tool_schema(name, media)) {
            list.push_back(std::move(*schema));
            continue;
        }
        if (name != "generate_image") continue;
        for (json& schema : tools::build_media_tool_schemas())
            if (name_of(schema) == name) list.push_back(std::move(schema));
    }
    for (json& schema : tools::build_chat_tool_schemas()) list.push_back(std::move(schema));
    for (ConnectorTool& tool : connector_tools(sources, ConnectorOffer::chat)) list.push_back(std::move(tool.definition));
    keep_runnable(list, sources);
    cap_tool_list(list);
    return list;
}

json folder_tools(AgentMode mode, bool desktop_control, const TurnToolSources& sources) {
    json list = json::array();
    for (json& tool : tools::build_tool_catalogue(media_of(sources))) {
        const auto name = name_of(tool);
        if (name && !desktop_control && is_desktop_tool(*name)) continue;
        if (name && is_state_changing_tool(mode, *name, sources.lookups)) continue;
        if (mode == AgentMode::agentic && name == "pi_run") tool["function"]["description"] = k_agentic_pi_run_description;
        list.push_back(std::move(tool));
    }
    return list;
}

json folderless_tools(AgentMode mode, bool desktop_control, const TurnToolSources& sources) {
    const tools::MediaModelSource& media = media_of(sources);
    json list = json::array();
    for (const std::string& name : k_folderless_names)
        if (auto schema = tools::find_tool_schema(name, media)) list.push_back(std::move(*schema));
    if (desktop_control) {
        if (auto schema = tools::find_tool_schema("take_screenshot", media)) list.push_back(std::move(*schema));
        for (json& tool : tools::build_tool_catalogue(media)) {
            const auto name = name_of(tool);
            if (name && is_desktop_tool(*name)) list.push_back(std::move(tool));
        }
    }
    json kept = json::array();
    for (json& tool : list) {
        const auto name = name_of(tool);
        if (name && is_state_changing_tool(mode, *name, sources.lookups)) continue;
        kept.push_back(std::move(tool));
    }
    return kept;
}

json research_tools(const TurnToolSources& sources) {
    json list = json::array({research_plan_schema()});
    std::size_t cursor = 0;
    while (auto schema = tools::next_named_tool_schema(k_research_names, cursor, media_of(sources)))
        list.push_back(std::move(*schema));
    keep_runnable(list, sources);
    return list;
}

// The connected servers' tools the code side offers in `mode`: in Plan and Ask only those
// trusted to read; none that stands in for a built-in media tool of the list.
void add_connector_tools(json& list, AgentMode mode, const TurnToolSources& sources) {
    std::vector<std::string> media_names;
    for (const json& tool : list) {
        const auto name = name_of(tool);
        if (name && (*name == "generate_image" || *name == "generate_video")) media_names.push_back(*name);
    }
    const bool read_only_mode = mode == AgentMode::plan || mode == AgentMode::ask;
    for (ConnectorTool& tool : connector_tools(sources, read_only_mode ? ConnectorOffer::read_only : ConnectorOffer::all)) {
        const std::string name = *name_of(tool.definition);
        if (is_state_changing_tool(mode, name, sources.lookups)) continue;
        if (std::ranges::find(media_names, tool.server_name) != media_names.end()) continue;
        if (!runs_here(sources, tool.definition)) continue;
        list.push_back(std::move(tool.definition));
    }
}

}  // namespace

json tools_for_mode(bool has_work_folder, AgentMode mode, bool desktop_control, const TurnToolSources& sources) {
    if (mode == AgentMode::chat) return chat_tools(sources);
    json list = has_work_folder ? folder_tools(mode, desktop_control, sources)
                                : folderless_tools(mode, desktop_control, sources);
    keep_runnable(list, sources);
    return list;
}

json turn_tool_list(const TurnFacts& facts, const TurnToolSources& sources, const TurnToolExtras& extras) {
    // A research turn offers its three tools and nothing else, on either side.
    if (facts.turn.research) return research_tools(sources);
    if (facts.turn.prompt.find(k_video_questions_marker) != std::string::npos) return json(nullptr);
    json list = tools_for_mode(facts.working_folder.has_value(), facts.turn.mode, facts.full_control, sources);
    if (facts.turn.ephemeral || !extras.memory_available) remove_named(list, {"remember", "forget"});
    if (facts.chat_side) return list;
    if (facts.key_found) remove_named(list, {"pi_run"});
    add_connector_tools(list, facts.turn.mode, sources);
    if (facts.split_work_allowed) list.push_back(crew_schema());
    if (extras.knowledge_graph_available) {
        json graph = knowledge_graph_schema();
        if (runs_here(sources, graph)) list.push_back(std::move(graph));
    } else if (facts.working_folder && extras.refresh_knowledge_graph) {
        extras.refresh_knowledge_graph(*facts.working_folder);
    }
    cap_tool_list(list);
    return list;
}

}  // namespace brind::agent
