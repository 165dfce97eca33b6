#pragma once
// Small builders for the catalogue's definitions; not for other modules.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace brind::tools::detail {

using nlohmann::json;

// {"type": type} with a description when one is given.
inline json prop(std::string_view type, std::string_view description = {}) {
    json p = {{"type", type}};
    if (!description.empty()) p["description"] = description;
    return p;
}

inline json enum_prop(std::string_view type, json values, std::string_view description = {}) {
    json p = prop(type, description);
    p["enum"] = std::move(values);
    return p;
}

inline json array_prop(json items, std::string_view description = {}) {
    json p = prop("array", description);
    p["items"] = std::move(items);
    return p;
}

// An object schema; `required` is left out when absent and kept when empty.
inline json object_schema(json properties, std::optional<json> required) {
    json o = {{"type", "object"}, {"properties", std::move(properties)}};
    if (required) o["required"] = std::move(*required);
    return o;
}

inline json required(std::initializer_list<std::string_view> names) {
    json r = json::array();
    for (auto n : names) r.push_back(n);
    return r;
}

inline json tool(std::string_view name, std::string_view description, json parameters) {
    return {{"type", "function"},
            {"function", {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

// A tool that takes no arguments: parameters {"type": "object"} alone.
inline json bare_tool(std::string_view name, std::string_view description) {
    return tool(name, description, json{{"type", "object"}});
}

// The `steps` text of a sequence tool: the opening, then the step's action names in their enum
// order, quoted and in parentheses, then "plus that action's fields". Taken from the step schema
// so the text and the enum cannot drift apart.
inline std::string action_steps_description(const json& step, std::string_view opening) {
    std::string names;
    for (const auto& a : step["properties"]["action"]["enum"]) {
        if (!names.empty()) names += ", ";
        names += '"' + a.get<std::string>() + '"';
    }
    return std::string(opening) + " (" + names + ") plus that action's fields";
}

// The families, each appending its definitions in catalogue order.
void add_file_tools(json& out);
void add_command_tools(json& out);
void add_knowledge_tools(json& out);
void add_engine_tools(json& out);
void add_browser_tools(json& out);
void add_viewing_tools(json& out);
void add_desktop_tools(json& out);
void add_done_tool(json& out);
void add_search_and_plan_tools(json& out);

// The catalogue adjustments, run in this order on every build.
void add_chrome_tool_properties(json& catalogue);
json media_tool_definitions(const json& media_entries);
void apply_platform_wording(json& catalogue);

// Texts that carry the platform's wording: built into the definitions and set again by
// apply_platform_wording, so there is one source for each.
std::string run_command_description();
std::string desktop_keys_description();
std::string desktop_focus_description();
std::string desktop_focus_window_description();
std::string desktop_launch_description();
std::string desktop_launch_target_description();

}  // namespace brind::tools::detail
