#include "mcp/connector_tools.hpp"

#include "mcp/connector_gallery.hpp"
#include "mcp/tool_names.hpp"
#include "tools/catalogue/tool_catalogue.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace brind::mcp {
namespace {

// The live servers sorted by connector id.
std::vector<std::pair<std::string, LiveServerHandle>> servers_in_id_order() {
    auto servers = list_live_connector_servers();
    std::sort(servers.begin(), servers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return servers;
}

const Connector* connector_with_id(const std::vector<Connector>& list, std::string_view id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Connector& c) { return c.id == id; });
    return it == list.end() ? nullptr : &*it;
}

bool offered(ConnectorToolScope scope, std::string_view catalog, const McpToolEntry& tool) {
    switch (scope) {
        case ConnectorToolScope::chat:
            return connector_tool_allowed_in_chat(catalog, tool.read_only, tool.declared_read_only);
        case ConnectorToolScope::read_only: return tool.read_only;
        case ConnectorToolScope::all: return true;
    }
    return false;
}

const std::string* tool_name(const nlohmann::json& tool) {
    static const nlohmann::json::json_pointer k_name("/function/name");
    if (!tool.contains(k_name)) return nullptr;
    const auto& name = tool.at(k_name);
    return name.is_string() ? &name.get_ref<const std::string&>() : nullptr;
}

bool is_desktop_tool_name(std::string_view name) { return name.size() > 7 && name.starts_with("desktop_"); }

}  // namespace

std::vector<nlohmann::json> connector_tool_definitions(const DataDir& data_dir, ConnectorToolScope scope) {
    const std::vector<Connector> connectors = load_connectors(data_dir);
    std::vector<nlohmann::json> out;
    for (const auto& [id, server] : servers_in_id_order()) {
        const Connector* record = connector_with_id(connectors, id);
        const std::string display = record ? record->name : id;
        const std::string_view catalog = record ? std::string_view(record->catalog) : std::string_view();
        std::lock_guard lock(server->mutex);
        if (server->state != k_state_connected) continue;
        for (const auto& tool : server->tools) {
            if (!offered(scope, catalog, tool)) continue;
            out.push_back({{"type", "function"},
                           {"function",
                            {{"name", tool.name},
                             {"description", "[" + display + " connector] " + tool.description},
                             {"parameters", tool.input_schema}}}});
        }
    }
    return out;
}

std::size_t live_connector_tool_count(const DataDir& data_dir, ConnectorToolScope scope) {
    return connector_tool_definitions(data_dir, scope).size();
}

bool connector_tool_allowed_in_chat(std::string_view catalog, bool read_only, bool declared_read_only) {
    if (catalog.size() < 6) return false;
    // A connector the user typed in counts on its own server's marking here.
    if (catalog.starts_with("custom")) return declared_read_only;
    const bool chat_catalog =
        std::find(k_chat_connector_ids.begin(), k_chat_connector_ids.end(), catalog) != k_chat_connector_ids.end();
    return chat_catalog && read_only;
}

std::optional<LiveTool> find_live_mcp_tool(std::string_view name) {
    for (const auto& [id, server] : servers_in_id_order()) {
        std::lock_guard lock(server->mutex);
        for (const auto& tool : server->tools)
            if (tool.name == name) return LiveTool{server, tool};
    }
    return std::nullopt;
}

bool connector_tool_usable_in_chat(const DataDir& data_dir, std::string_view name) {
    if (!name.starts_with(k_tool_name_prefix)) return false;
    auto found = find_live_mcp_tool(name);
    if (!found) return false;
    const auto connectors = load_connectors(data_dir);
    const Connector* record = connector_with_id(connectors, found->server->connector_id);
    if (!record || !record->enabled) return false;
    return connector_tool_allowed_in_chat(record->catalog, found->entry.read_only, found->entry.declared_read_only);
}

bool connector_tool_is_read_only(std::string_view name) {
    auto found = find_live_mcp_tool(name);
    return found && found->entry.read_only;
}

std::vector<std::string> media_tool_names(const nlohmann::json& tools) {
    std::vector<std::string> out;
    if (!tools.is_array()) return out;
    for (const auto& tool : tools)
        if (const std::string* name = tool_name(tool); name && (*name == "generate_image" || *name == "generate_video"))
            out.push_back(*name);
    return out;
}

bool is_not_media_namesake(std::span<const std::string> media_names, const nlohmann::json& tool) {
    const std::string* name = tool_name(tool);
    if (!name || !name->starts_with(k_tool_name_prefix)) return true;
    const auto last = name->rfind("__");
    const std::string_view tail = std::string_view(*name).substr(last + 2);
    return std::find(media_names.begin(), media_names.end(), tail) == media_names.end();
}

nlohmann::json keep_desktop_tools(const nlohmann::json& tools) {
    nlohmann::json out = nlohmann::json::array();
    if (!tools.is_array()) return out;
    for (const auto& tool : tools)
        if (const std::string* name = tool_name(tool); name && is_desktop_tool_name(*name)) out.push_back(tool);
    return out;
}

nlohmann::json drop_state_changing_tools(const nlohmann::json& tools, bool desktop_allowed,
                                         const std::function<bool(std::string_view name)>& changes_things) {
    nlohmann::json out = nlohmann::json::array();
    if (!tools.is_array()) return out;
    for (const auto& tool : tools) {
        const std::string* name = tool_name(tool);
        if (name && !desktop_allowed && is_desktop_tool_name(*name)) continue;
        if (name && changes_things && changes_things(*name)) continue;
        out.push_back(tool);
    }
    return out;
}

nlohmann::json chat_tool_schemas(std::span<const std::string> names, const nlohmann::json& chat_own,
                                 std::span<const nlohmann::json> connector_definitions,
                                 const tools::MediaModelSource& media) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& name : names) {
        if (auto schema = tools::find_tool_schema(name, media)) {
            out.push_back(std::move(*schema));
            continue;
        }
        if (name != "generate_image") continue;
        for (const auto& plain : tools::build_media_tool_schemas())
            if (const std::string* n = tool_name(plain); n && *n == name) {
                out.push_back(plain);
                break;
            }
    }
    if (chat_own.is_array())
        for (const auto& schema : chat_own) out.push_back(schema);
    for (const auto& schema : connector_definitions) out.push_back(schema);
    return out;
}

}  // namespace brind::mcp
