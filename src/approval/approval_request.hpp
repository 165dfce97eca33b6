#pragma once
// What the approval dialog shows for one step: a plain title, the target cut to one line for
// the headline, the whole target for the details, and the kind of permission it asks for.
// The builders only describe a call; the gate decides whether to ask.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "approval/path_tests.hpp"

namespace brind::approval {

struct ApprovalRequest {
    std::string title;
    std::string target;  // one_line_preview of the full target
    std::string kind;
    std::string full;    // the whole target, not cut
    // For a command: the programs it runs, which an "Always allow in this chat" covers.
    std::vector<std::string> programs;
    bool operator==(const ApprovalRequest&) const = default;
};

ApprovalRequest make_approval_request(std::string_view kind, std::string_view title, std::string_view target);

// One line of at most 180 characters, an ellipsis marking a cut.
std::string one_line_preview(std::string_view text);

std::optional<ApprovalRequest> desktop_action_request(std::string_view tool, const nlohmann::json& args);
std::optional<ApprovalRequest> memory_request(std::string_view tool, const nlohmann::json& args, bool has_project);
std::optional<ApprovalRequest> web_after_read_request(std::string_view tool, const nlohmann::json& args);
// For `check_project`, the commands come from `checks`; without it they are unknown, and a
// check whose commands are unknown always asks.
std::optional<ApprovalRequest> project_code_request(std::string_view tool, const nlohmann::json& args,
                                                    const std::filesystem::path& project_folder,
                                                    const ProjectCheckLister& checks = {});

}  // namespace brind::approval
