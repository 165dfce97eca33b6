#pragma once
// The git tools: fixed git command lines run in the workspace like a foreground run_command
// (default limit). A commit message travels through a file of ours, never through the line.

#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::tools {

// git_init, git_add_all, git_commit (`message`), git_status.
Result<nlohmann::json> tool_git(const ToolContext& ctx, std::string_view name, const nlohmann::json& args);

// `text` as one shell word in single quotes ("'" written as '\'').
std::string shell_single_quote(std::string_view text);

}  // namespace brind::tools
