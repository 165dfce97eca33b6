// Placeholders so the approval module links while its parts are written; each part replaces
// its own definitions here with its own file.
#include "approval/chat_side_guard.hpp"
#include "approval/path_tests.hpp"

#include <nlohmann/json.hpp>

namespace brind::approval {


// --- path tests ---
std::string_view json_str_arg(const nlohmann::json&, std::string_view) { return {}; }
std::string json_str_arg_owned(const nlohmann::json&, std::string_view) { return {}; }
bool path_escapes_root(const std::filesystem::path&, std::string_view) { return true; }
std::optional<OutsidePath> outside_path_of_tool(std::string_view, const nlohmann::json&, const std::filesystem::path&) {
    return std::nullopt;
}
std::optional<std::string> outside_media_path(const nlohmann::json&, const std::filesystem::path&) { return std::nullopt; }
std::optional<std::string> outside_source_picture(const nlohmann::json&, const std::filesystem::path&) {
    return std::nullopt;
}
bool is_project_root(const std::filesystem::path&, std::string_view) { return false; }
CheckCommands check_project_commands(const nlohmann::json&, const std::filesystem::path&, const ProjectCheckLister&) {
    return {.unknown = true};
}
bool connector_tool_is_read_only(std::string_view, const ReadOnlyToolTest&) { return false; }
std::vector<std::string> command_path_candidates(std::span<const std::string>) { return {}; }

// --- chat-side guards ---
std::optional<tools::ToolOutcome> refuse_memory_in_private_chat(bool, std::string_view) { return std::nullopt; }
std::optional<tools::ToolOutcome> chat_side_guard(std::string_view, const nlohmann::json&, const ChatSideState&) {
    return tools::ToolOutcome{"Not available", "ERROR: This needs the desktop app.", std::nullopt, false};
}

}  // namespace brind::approval
