#pragma once
// Finding files by name pattern and lines by text in the project, skipping the folders no one
// searches (dependencies, build output, version control).

#include <nlohmann/json.hpp>

#include "tools/call/tool_context.hpp"
#include "tools/call/tool_handlers.hpp"

namespace brind::tools {

ToolResult tool_glob_files(const ToolContext& ctx, const nlohmann::json& args);
ToolResult tool_grep_files(const ToolContext& ctx, const nlohmann::json& args);

}  // namespace brind::tools
