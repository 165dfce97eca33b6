// Placeholder definitions while these tools are written; each is replaced by its own file.
#include "tools/file_search.hpp"

namespace brind::tools {

// --- glob, grep ---
ToolResult tool_glob_files(const ToolContext&, const nlohmann::json&) { return std::unexpected(not_in_this_build("glob")); }
ToolResult tool_grep_files(const ToolContext&, const nlohmann::json&) { return std::unexpected(not_in_this_build("grep")); }

}  // namespace brind::tools
