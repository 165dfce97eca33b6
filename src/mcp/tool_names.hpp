#pragma once
// The names under which the tools of running connectors are offered to the model:
// "mcp__{connector id}__{tool name}", both halves sanitised, at most 64 characters, with a
// numeric suffix where two tools of one listing come out alike.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

namespace brind::mcp {

inline constexpr std::string_view k_tool_name_prefix = "mcp__";
inline constexpr std::size_t k_max_tool_name_chars = 64;

// The names already handed out in one listing of one connector (all its pages).
using GivenToolNames = std::unordered_set<std::string>;

// Keeps ASCII letters, digits, "-" and "_"; every other character (not byte) becomes one "_".
std::string sanitize_tool_name_part(std::string_view text);

// The model-facing name of `tool_name` on connector `connector_id`; adds it to `given`.
std::string connector_tool_name(std::string_view connector_id, std::string_view tool_name, GivenToolNames& given);

}  // namespace brind::mcp
