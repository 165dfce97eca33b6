#pragma once
// desktop_sequence: a short, checked series of desktop actions in one tool call, run in order
// through the single-action tools and stopped at the first failure. Consecutive clicks on
// named controls of one window share one accessibility worker and one walk of the window.

#include <chrono>
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/control/desktop_env.hpp"
#include "platform/result.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::desktop {

inline constexpr std::size_t k_sequence_action_limit = 12;
inline constexpr std::size_t k_sequence_step_limit = 24;
inline constexpr std::chrono::milliseconds k_group_found_wait{5000};
inline constexpr std::chrono::milliseconds k_group_outcome_wait{1500};
inline constexpr std::string_view k_group_assumed_word = "invoked";

inline constexpr std::string_view k_missing_steps_text = "missing non-empty 'steps' array";
inline constexpr std::string_view k_no_worker_text = "could not start UI automation worker";
inline constexpr std::string_view k_group_silent_text =
    "that window's control list did not answer in time. Use take_screenshot target \"screen\" and click by x/y "
    "instead.";

Result<nlohmann::json> desktop_sequence(const DesktopEnv& env, const tools::ToolContext& ctx,
                                        const nlohmann::json& args);

}  // namespace brind::desktop
