#pragma once
// Tools kept out of view until the model asks for them: the preview browser's tools and the
// user's connector tools cost room in every request, so while grouping is on the model sees
// one small `load_tools` tool in their place, and a group joins the view once the model loads
// it or calls one of its tools.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/call/tool_context.hpp"

namespace brind::agent {

inline constexpr std::string_view k_browser_group = "browser";
inline constexpr std::string_view k_connectors_group = "connectors";

// The groups a run has loaded, shared by its steps and its concurrent calls. The set only
// grows; the mutex is held only while the set is read or changed.
struct LoadedToolGroups {
    explicit LoadedToolGroups(bool grouping) : grouping_on(grouping) {}

    const bool grouping_on;  // false: every tool is always in view
    mutable std::mutex mutex;  // guards names
    std::set<std::string, std::less<>> names;

    bool has(std::string_view group) const;
};

// The group of a tool by name: "browser" for "browser_...", "connectors" for "mcp__...".
std::optional<std::string_view> tool_group_of(std::string_view name);

// The tool list offered in one step: with grouping on, the tools of groups not yet loaded
// are held back and a `load_tools` schema naming them is appended. `tools` is not changed.
nlohmann::json tools_in_view(const nlohmann::json& tools, const LoadedToolGroups& groups);

// The `load_tools` call: loads the named known groups (names trimmed, ASCII case ignored).
tools::ToolOutcome load_tool_groups(LoadedToolGroups& groups, const nlohmann::json& arguments);

// A call of a grouped tool keeps its group in view.
void mark_tool_group_loaded(LoadedToolGroups& groups, std::string_view name);

}  // namespace brind::agent
