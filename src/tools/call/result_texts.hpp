#pragma once
// How a tool call's JSON result or error becomes its outcome: the one-line activity text of
// the chat, the text for the model and the readable copy for the interface.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::tools {

// The readable copy never exceeds this many characters; past it the copy is shrunk with these
// limits in turn, and cut when none is enough.
inline constexpr std::size_t k_detail_max_chars = 4000;
inline constexpr std::size_t k_detail_shrink_limits[] = {2400, 1600, 1000, 600, 300};
inline constexpr std::string_view k_detail_cut_marker = "\n... (truncated)";

// A connector tool's display name and server-side tool name, from its "mcp__" name.
using ConnectorToolNamer = std::function<std::pair<std::string, std::string>(std::string_view name)>;

// The activity line of a successful call. `name` is the tool name as the model sent it.
// Without a namer, a connector tool is shown by its name.
std::string summarize_tool_result(std::string_view name, const nlohmann::json& result,
                                  const ConnectorToolNamer& connector_names = {});

// What stands in front of " failed: " for a failed call of `name`.
std::string failure_label(std::string_view name);

// The compact JSON text of a result for the model. Invalid UTF-8 in strings is repaired
// first, one U+FFFD for each invalid part, so the text is never lost.
std::string result_content(const nlohmann::json& result);

// The readable copy of a result: pretty JSON of at most k_detail_max_chars characters.
std::string render_result_detail(const nlohmann::json& result);

// The outcome of a call that returned `result`, or of one that failed with `error` (only its
// outermost message is shown).
ToolOutcome success_outcome(std::string_view name, const nlohmann::json& result,
                            const ConnectorToolNamer& connector_names = {});
ToolOutcome failure_outcome(std::string_view name, const Error& error);
ToolOutcome tool_outcome(std::string_view name, const Result<nlohmann::json>& result,
                         const ConnectorToolNamer& connector_names = {});

}  // namespace brind::tools
