#pragma once
// Small rules the step loop and the dispatcher apply to tool calls: which calls stay out of
// the page's view, which screenshots count as desktop actions, how plan steps compare, and
// what `desktop_screenshot` hands to the screenshot tool. They hold no state.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brind::tools {

// The house model that works from skills: with it, a skill call that no slash command asked
// for stays out of the page's view.
inline constexpr std::string_view k_skill_house_model = "gemini-4-argon-house";

// Whether the Chat side accepts a tool name (the step loop's Chat-side tool filter). Empty:
// the Chat side accepts no tool.
using ChatSideToolTest = std::function<bool(std::string_view tool)>;

struct ScreeningContext {
    std::string_view model_id;  // the run's model id, compared exactly
    std::string_view prompt;    // the turn's prompt text
    bool chat_side = false;
    ChatSideToolTest chat_accepts;
};

// True when the step loop sends neither the tool_call nor the tool_result event of a call
// to `tool` (already trimmed).
bool tool_call_filtered_out(const ScreeningContext& context, std::string_view tool);

// A `take_screenshot` call aimed at the real desktop.
bool is_desktop_screenshot_call(std::string_view tool, const nlohmann::json& args);

// The words of a plan step joined by single spaces and lower-cased (full Unicode).
std::string normalize_step_text(std::string_view text);

// The arguments `desktop_screenshot` hands to the screenshot tool: the call's object with
// `target` set to "screen" whatever it named, or an object holding only that.
nlohmann::json desktop_screenshot_args(const nlohmann::json& args);

}  // namespace brind::tools
