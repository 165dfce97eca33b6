#include "agent/step/tool_filters.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <array>

namespace brind::agent {

namespace {

constexpr std::string_view k_connector_prefix = "mcp__";

constexpr std::array<std::string_view, 4> k_chat_reading_tools = {"read_page", "find_files", "list_folder",
                                                                  "read_document"};

constexpr std::array<std::string_view, 11> k_chat_side_tools = {
    "ask_user",   "remember",    "read_page",     "web_search",    "view_image",    "find_files",
    "watch_video", "list_folder", "read_document", "research_plan", "generate_image"};

// load_tools changes nothing but which tools are in view, so the read-only modes can reach
// the connector tools they are offered.
constexpr std::array<std::string_view, 18> k_reading_tools = {
    "glob",      "grep",       "task",       "crew",        "done",        "list_dir",
    "ask_user",  "remember",   "read_file",  "use_skill",   "web_search",  "git_status",
    "view_image", "update_plan", "watch_video", "browser_read", "knowledge_graph", "load_tools"};

}  // namespace

bool is_connector_tool_name(std::string_view name) {
    return name.size() >= k_connector_prefix.size() && name.starts_with(k_connector_prefix);
}

bool tool_filtered_for_chat(AgentMode mode, std::string_view name, const ConnectorLookups& connectors) {
    if (mode != AgentMode::chat) return !text::is_one_of(name, k_chat_reading_tools);
    if (text::is_one_of(name, k_chat_side_tools)) return true;
    if (!is_connector_tool_name(name)) return false;
    return connectors.usable_in_chat && connectors.usable_in_chat(name);
}

bool is_state_changing_tool(AgentMode mode, std::string_view name, const ConnectorLookups& connectors) {
    if (mode != AgentMode::plan && mode != AgentMode::ask) return false;
    if (is_connector_tool_name(name)) return !(connectors.tool_is_read_only && connectors.tool_is_read_only(name));
    return !text::is_one_of(name, k_reading_tools);
}

}  // namespace brind::agent
