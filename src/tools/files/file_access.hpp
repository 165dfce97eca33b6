#pragma once
// What the file tools share at the bottom: resolving a path argument in the call's root, the
// text a path shows in messages, and opening a file to read that never waits on a pipe or a
// device.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "platform/result.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::tools {

// The display text of a path in results and messages.
std::string path_text(const std::filesystem::path& path);

// `text` resolved in the call's root under its outside-path permission.
Result<std::filesystem::path> resolve_tool_path(const ToolContext& ctx, std::string_view text);

// The required string argument `key`, resolved.
Result<std::filesystem::path> resolve_path_arg(const ToolContext& ctx, const nlohmann::json& args,
                                               std::string_view key);

// Opens a regular file for reading without blocking: a pipe, socket or device fails at once
// with "open {}" (reading one could hang the call or never end), a folder with "read {}";
// a missing or forbidden file with "open {}" over the system's reason.
Result<process::UniqueFd> open_regular_file(const std::filesystem::path& path);

// Reads from `fd` until the end or until `max_bytes` bytes are in `out`; interrupted reads are
// retried. Errors are the system's text alone; the caller puts its context over them.
Result<void> read_up_to(int fd, std::string& out, std::size_t max_bytes);

}  // namespace brind::tools

namespace brind::tools {

// The run checkpoint around a change, in the call's checkpoint folder and session. A context
// without a checkpoint folder has no run to record into: both are then skipped.
Result<std::optional<std::string>> checkpoint_before(const ToolContext& ctx, const std::filesystem::path& path);
void checkpoint_written(const ToolContext& ctx, const std::filesystem::path& path);

}  // namespace brind::tools
