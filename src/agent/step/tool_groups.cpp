#include "agent/step/tool_groups.hpp"

#include <array>
#include <vector>

#include "agent/step/loop_utilities.hpp"
#include "platform/text.hpp"

namespace brind::agent {

namespace {

constexpr std::array<std::string_view, 2> k_groups = {k_browser_group, k_connectors_group};

std::optional<std::string_view> string_at(const nlohmann::json& value, const char* pointer) {
    const nlohmann::json::json_pointer ptr(pointer);
    if (!value.contains(ptr)) return std::nullopt;
    const nlohmann::json& v = value.at(ptr);
    if (!v.is_string()) return std::nullopt;
    return std::string_view(v.get_ref<const std::string&>());
}

// The tools of one group held back in this step.
struct HeldBack {
    std::size_t count = 0;
    std::vector<std::string> labels;  // connector names, neighbours that repeat given once
};

std::string group_line(std::string_view group, const HeldBack& held) {
    const std::string n = std::to_string(held.count);
    if (group == k_browser_group)
        return "browser (" + n + " tools: open a page in the preview browser, click, type, read it, screenshot it)";
    std::string names;
    for (const auto& label : held.labels) {
        if (!names.empty()) names += ", ";
        names += label;
    }
    return "connectors (" + n + " tools from the user's connected apps: " + names + ")";
}

nlohmann::json load_tools_schema(const std::vector<std::string>& lines, const std::vector<std::string>& names) {
    std::string joined;
    for (const auto& line : lines) {
        if (!joined.empty()) joined += "; ";
        joined += line;
    }
    nlohmann::json function = {
        {"name", "load_tools"},
        {"description", "Some tools are kept out of view to leave room for the conversation: " + joined +
                            ". Before you need one, call this with its group; the group's tools are yours from "
                            "your next step on."},
        {"parameters",
         {{"type", "object"},
          {"properties", {{"groups", {{"type", "array"}, {"items", {{"type", "string"}, {"enum", names}}}}}}},
          {"required", nlohmann::json::array({"groups"})}}}};
    return {{"type", "function"}, {"function", std::move(function)}};
}

}  // namespace

bool LoadedToolGroups::has(std::string_view group) const {
    std::lock_guard lock(mutex);
    return names.contains(group);
}

std::optional<std::string_view> tool_group_of(std::string_view name) {
    if (name.starts_with("browser_")) return k_browser_group;
    if (name.starts_with("mcp__")) return k_connectors_group;
    return std::nullopt;
}

nlohmann::json tools_in_view(const nlohmann::json& tools, const LoadedToolGroups& groups) {
    if (!groups.grouping_on) return tools;
    std::lock_guard lock(groups.mutex);
    if (!tools.is_array()) return tools;

    nlohmann::json kept = nlohmann::json::array();
    std::array<HeldBack, k_groups.size()> held;
    bool any_held = false;
    for (const auto& tool : tools) {
        const auto name = string_at(tool, "/function/name");
        const auto group = name ? tool_group_of(*name) : std::nullopt;
        if (!group || groups.names.contains(*group)) {
            kept.push_back(tool);
            continue;
        }
        any_held = true;
        HeldBack& h = held[*group == k_browser_group ? 0 : 1];
        ++h.count;
        if (*group != k_connectors_group) continue;
        if (auto label = connector_label_of_tool(tool); label && (h.labels.empty() || h.labels.back() != *label))
            h.labels.push_back(std::move(*label));
    }
    if (!any_held) return tools;

    std::vector<std::string> lines, names;
    for (std::size_t i = 0; i < k_groups.size(); ++i) {
        if (held[i].count == 0) continue;
        names.emplace_back(k_groups[i]);
        lines.push_back(group_line(k_groups[i], held[i]));
    }
    kept.push_back(load_tools_schema(lines, names));
    return kept;
}

tools::ToolOutcome load_tool_groups(LoadedToolGroups& groups, const nlohmann::json& arguments) {
    std::vector<std::string_view> asked;
    if (arguments.is_object()) {
        auto it = arguments.find("groups");
        if (it != arguments.end() && it->is_array())
            for (const auto& g : *it)
                if (g.is_string()) asked.push_back(text::trim(g.get_ref<const std::string&>()));
    }
    std::string loaded;
    {
        std::lock_guard lock(groups.mutex);
        for (std::string_view group : k_groups) {
            bool named = false;
            for (std::string_view a : asked) named = named || text::equals_ci(a, group);
            if (!named || !groups.names.emplace(group).second) continue;
            if (!loaded.empty()) loaded += ", ";
            loaded += group;
        }
    }
    tools::ToolOutcome out;
    out.summary = "Loaded more tools";
    out.ok = true;
    out.content = loaded.empty() ? "Nothing new to load: every group you named is already in view."
                                 : "Loaded: " + loaded + ". Those tools are yours from your next step on.";
    return out;
}

void mark_tool_group_loaded(LoadedToolGroups& groups, std::string_view name) {
    const auto group = tool_group_of(name);
    if (!group) return;
    std::lock_guard lock(groups.mutex);
    groups.names.emplace(*group);
}

}  // namespace brind::agent
