// Placeholder definitions while these tools are written; each is replaced by its own file.
#include "tools/path_operations.hpp"

namespace brind::tools {

// --- move, copy, delete ---
ToolResult tool_move_path(const ToolContext&, const nlohmann::json&) { return std::unexpected(not_in_this_build("move_path")); }
ToolResult tool_copy_path(const ToolContext&, const nlohmann::json&) { return std::unexpected(not_in_this_build("copy_path")); }
ToolResult tool_delete_path(const ToolContext&, const nlohmann::json&) { return std::unexpected(not_in_this_build("delete_path")); }

}  // namespace brind::tools
