#pragma once
// The tools that move, copy and delete files and folders in the project, each recorded in the
// run checkpoint first so the turn can be undone.

#include <nlohmann/json.hpp>

#include "tools/call/tool_context.hpp"
#include "tools/call/tool_handlers.hpp"

namespace brind::tools {

ToolResult tool_move_path(const ToolContext& ctx, const nlohmann::json& args);
ToolResult tool_copy_path(const ToolContext& ctx, const nlohmann::json& args);
ToolResult tool_delete_path(const ToolContext& ctx, const nlohmann::json& args);

}  // namespace brind::tools
