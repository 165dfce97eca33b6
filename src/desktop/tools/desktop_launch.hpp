#pragma once
// The desktop_launch tool: opens a program, a menu entry, a file or folder, or a web address
// on the user's desktop, brings forward a window of the program when one is already open, and
// watches for the new window.

#include <chrono>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/control/desktop_env.hpp"
#include "platform/result.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::desktop {

inline constexpr std::uint64_t k_launch_default_wait_ms = 2500;
inline constexpr std::uint64_t k_launch_max_wait_ms = 6000;
inline constexpr std::chrono::milliseconds k_launch_poll{90};

inline constexpr std::string_view k_launch_missing_target_text =
    "missing 'target': a program, file, folder or web address to open";
inline constexpr std::string_view k_launch_command_line_text =
    "desktop_launch opens a program by its name, a file or a link, without options. To run a command line, use "
    "run_command.";
inline constexpr std::string_view k_launch_cancelled_text = "cancelled";

Result<nlohmann::json> desktop_launch(const DesktopEnv& env, const tools::ToolContext& ctx, const nlohmann::json& args);

}  // namespace brind::desktop
