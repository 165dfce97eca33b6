#pragma once
// The desktop_find tool: the named controls of a window, narrowed by name or kind, one line
// each, so that the agent presses or fills them by name instead of guessing positions.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "a11y/atspi.hpp"
#include "desktop/control/desktop_env.hpp"
#include "platform/result.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::desktop {

inline constexpr std::uint64_t k_find_default_limit = 80;
inline constexpr std::uint64_t k_find_max_limit = 300;

inline constexpr std::string_view k_find_matched_note =
    "Press one with desktop_click element: \"<its name>\" (add role when two share a name) and fill a field with "
    "desktop_type element - no screenshot needed.";
inline constexpr std::string_view k_find_nothing_note =
    "This window names none of its controls (or none match): it is probably a canvas, a game or a custom-drawn app. "
    "Look with take_screenshot target \"screen\" and click by x/y.";

// One control as desktop_find lists it: its description and its point in the last picture.
std::string find_control_line(const a11y::ListedControl& control);

Result<nlohmann::json> desktop_find(const DesktopEnv& env, const tools::ToolContext& ctx, const nlohmann::json& args);

}  // namespace brind::desktop
