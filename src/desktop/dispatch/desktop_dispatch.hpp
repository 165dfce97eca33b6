#pragma once
// The one entry of every desktop_* tool: the refusals while the agent may not drive the
// desktop, the engagement of computer use before any input, the routing to the handlers, the
// picture taken after an action when the model asks for one, and the loop guards that warn,
// louder each time, when the agent repeats itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/control/desktop_env.hpp"
#include "platform/result.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::desktop {

inline constexpr std::string_view k_same_action_warning =
    "You have now run this exact action 3 times or more in this task. If you are stepping or paging on purpose, "
    "carry on. If you are redoing something that already worked to check it again, stop: the result will not change. "
    "Read the value once (desktop_find with its name, or a close-up) and move on.";
inline constexpr std::string_view k_tiny_adjustments_warning =
    "You have repeated essentially the same area/shape action 4+ times in the last few minutes with tiny coordinate "
    "adjustments: this approach is looping. Stop adjusting coordinates \u2014 switch method (e.g. Solid fill / Color 2 "
    "radio button / Fill bucket, desktop_find by name, or keyboard shortcut) or report what is blocked.";
inline constexpr std::string_view k_undo_streak_warning =
    "You have pressed undo 6 times in the last few minutes: the same attempt keeps failing. Stop repeating it. Change "
    "the approach - find the control by name with desktop_find, use another tool or a keyboard route, or settle for a "
    "simpler result - or tell the user what is in the way.";
inline constexpr std::string_view k_warning_prefix = "[WARNING] ";
inline constexpr std::size_t k_warning_head_chars = 140;

inline constexpr std::chrono::seconds k_same_action_span{600};
inline constexpr std::size_t k_same_action_threshold = 3;
inline constexpr std::chrono::seconds k_tiny_adjustments_span{300};
inline constexpr std::size_t k_tiny_adjustments_threshold = 4;

// The pause for an overlay page that is not drawn yet, before the outline is read again.
inline constexpr std::chrono::milliseconds k_overlay_page_pause{70};
// The widest after-action picture.
inline constexpr std::uint64_t k_after_action_width = 1280;

// "ESCALATION: this is warning #{n} — you MUST stop repeating this pattern now, ..."
std::string escalation_text(std::uint64_t n);

// The loop guards after a successful action of the task: W1 for the same action again, W2 for
// tiny adjustments (only without W1), W3 after an undo streak, louder from the task's second
// warning on; the warnings head "did" and stand whole under "warning".
void apply_loop_guards(std::uint64_t task, std::string_view name, const nlohmann::json& args, nlohmann::json& result);

Result<nlohmann::json> dispatch_desktop_tool(const DesktopEnv& env, const tools::ToolContext& ctx,
                                             std::string_view name, const nlohmann::json& args);

namespace detail {
// Empties both action histories and the warning count and lowers the undo streak (tests).
void reset_loop_guards_for_tests();
}  // namespace detail

}  // namespace brind::desktop
