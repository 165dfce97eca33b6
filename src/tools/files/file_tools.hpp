#pragma once
// The ten file tools behind one handler, and the three small ones that live here: writing a
// whole file, listing a folder and making one.

#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/call/tool_context.hpp"
#include "tools/call/tool_handlers.hpp"

namespace brind::tools {

// Folder entries list_dir returns at most.
inline constexpr std::size_t k_list_dir_max_entries = 2'000;

// glob, grep, read_file, write_file, edit_file, list_dir, make_dir, delete_path, move_path and
// copy_path by name; the handler set-up installs as the dispatcher's `files`.
ToolResult file_tool(const ToolContext& ctx, std::string_view name, const nlohmann::json& args);

// `path` and `content`; result `ok`, `path`, `written`, `created` and `undo` when the checkpoint
// could not keep a copy.
ToolResult tool_write_file(const ToolContext& ctx, const nlohmann::json& args);
// `path` (the root when absent or blank); result `ok`, `entries` [{name, type}].
ToolResult tool_list_dir(const ToolContext& ctx, const nlohmann::json& args);
// `path`; result `ok`, `path`, `created`.
ToolResult tool_make_dir(const ToolContext& ctx, const nlohmann::json& args);

}  // namespace brind::tools
