// Placeholders so the approval module links while its parts are written; each part replaces
// its own definitions here with its own file.
#include "approval/approval_request.hpp"
#include "approval/risk_classifier.hpp"
#include "approval/safe_command.hpp"

#include <nlohmann/json.hpp>

namespace brind::approval {

// --- risk classifier and safe-command test ---
std::optional<std::string> classify_command_risk(std::string_view) { return std::nullopt; }
bool command_names_program(std::span<const std::string>, std::string_view) { return false; }
bool has_drive_format_pair(std::span<const std::string>) { return false; }
bool is_safe_to_autorun(std::string_view, const std::filesystem::path&, const BuiltinFileLookup&) { return false; }
std::vector<std::string> split_shell_words(std::string_view) { return {}; }
bool argument_is_risky(std::string_view) { return true; }
bool touches_git_folder(std::string_view) { return false; }
bool simple_command_is_allowed(std::span<const std::string>, const std::filesystem::path&, const BuiltinFileLookup&) {
    return false;
}

// --- requests ---
ApprovalRequest make_approval_request(std::string_view kind, std::string_view title, std::string_view target) {
    return {std::string(title), std::string(target), std::string(kind), std::string(target)};
}
std::string one_line_preview(std::string_view text) { return std::string(text); }
std::optional<ApprovalRequest> desktop_action_request(std::string_view, const nlohmann::json&) { return std::nullopt; }
std::optional<ApprovalRequest> memory_request(std::string_view, const nlohmann::json&, bool) { return std::nullopt; }
std::optional<ApprovalRequest> web_after_read_request(std::string_view, const nlohmann::json&) { return std::nullopt; }
std::optional<ApprovalRequest> project_code_request(std::string_view, const nlohmann::json&,
                                                    const std::filesystem::path&) {
    return std::nullopt;
}

}  // namespace brind::approval
