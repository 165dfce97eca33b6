// The cap of a tool list: no nameless or repeated tools, and at most 128, the room the
// built-in tools leave being shared among the connectors one tool each in turn.

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/turn/turn_tools.hpp"

namespace brind::agent {

namespace {

using nlohmann::json;

std::string_view tool_name(const json& tool) {
    static const json::json_pointer pointer("/function/name");
    if (!tool.is_object() || !tool.contains(pointer)) return {};
    const json& name = tool.at(pointer);
    return name.is_string() ? std::string_view(name.get_ref<const std::string&>()) : std::string_view{};
}

// The connector part of "mcp__{key}__{tool}" (or of "mcp__{key}"); nothing for a built-in.
std::optional<std::string_view> connector_key(std::string_view name) {
    if (!is_connector_tool_name(name)) return std::nullopt;
    const std::string_view rest = name.substr(5);
    const auto end = rest.find("__");
    return end == std::string_view::npos ? rest : rest.substr(0, end);
}

bool is_tidy(const json& tools) {
    if (tools.size() > k_tool_list_limit) return false;
    std::unordered_set<std::string_view> seen;
    for (const json& tool : tools) {
        const std::string_view name = tool_name(tool);
        if (name.empty() || !seen.insert(name).second) return false;
    }
    return true;
}

struct ConnectorGroup {
    std::string key;
    std::vector<json> tools;
    std::size_t next = 0;
};

// Takes one tool of each group in turn until `room` tools are picked or all are used up.
std::vector<json> pick_round_robin(std::vector<ConnectorGroup>& groups, std::size_t room) {
    std::vector<json> picked;
    bool any_left = true;
    while (picked.size() < room && any_left) {
        any_left = false;
        for (ConnectorGroup& group : groups) {
            if (picked.size() >= room) break;
            if (group.next >= group.tools.size()) continue;
            picked.push_back(std::move(group.tools[group.next++]));
            any_left = true;
        }
    }
    return picked;
}

}  // namespace

void cap_tool_list(json& tools) {
    if (!tools.is_array() || is_tidy(tools)) return;
    json kept = json::array();
    std::unordered_set<std::string> seen;
    for (json& tool : tools) {
        const std::string name(tool_name(tool));
        if (name.empty() || !seen.insert(name).second) continue;
        kept.push_back(std::move(tool));
    }
    if (kept.size() <= k_tool_list_limit) {
        tools = std::move(kept);
        return;
    }
    json built_in = json::array();
    std::vector<ConnectorGroup> groups;
    for (json& tool : kept) {
        const auto key = connector_key(tool_name(tool));
        if (!key) {
            built_in.push_back(std::move(tool));
            continue;
        }
        auto group = std::ranges::find(groups, *key, &ConnectorGroup::key);
        if (group == groups.end()) group = groups.insert(groups.end(), ConnectorGroup{std::string(*key), {}, 0});
        group->tools.push_back(std::move(tool));
    }
    if (built_in.size() < k_tool_list_limit)
        for (json& tool : pick_round_robin(groups, k_tool_list_limit - built_in.size()))
            built_in.push_back(std::move(tool));
    tools = std::move(built_in);
}

}  // namespace brind::agent
