#pragma once
// The agent's hands in the pane's page: the gate every driving action passes first, the rule
// that keeps it off the ordering, paying and account pages of one shop, and click, type,
// press, hover and scroll. They run on the tool call's worker thread: they pause and wait for
// the page. Bad arguments are refused before anything reaches the page.

#include "pane/view/pane_state.hpp"
#include "platform/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace brind::pane {

inline constexpr std::string_view k_user_holds_pane_text =
    "the user is using the browser pane right now, so that action was not sent. Tell them what you were about "
    "to do and wait for their go-ahead - they can hand the page back by pressing Resume in the pane or sending "
    "you a message; looking at the page still works meanwhile";
inline constexpr std::string_view k_type_needs_text = "browser_type needs text to type";
inline constexpr std::string_view k_press_needs_key = "browser_press needs a key such as Enter or ArrowRight";

// The pauses of the pointer: before the first press while the window shows, after a click,
// after a scroll, each shorter inside a sequence (which skips the first).
inline constexpr std::chrono::milliseconds k_arrive_pause{75};
inline constexpr std::chrono::milliseconds k_click_pause{25};
inline constexpr std::chrono::milliseconds k_click_pause_in_sequence{20};
inline constexpr std::chrono::milliseconds k_scroll_pause{80};
inline constexpr std::chrono::milliseconds k_scroll_pause_in_sequence{25};

// A wheel without a distance, and the middle of a view that would not say its size.
inline constexpr double k_default_wheel_dy = 400;
inline constexpr double k_fallback_mid_x = 400;
inline constexpr double k_fallback_mid_y = 300;

// Whether `url` is an ordering, paying or account page of the shop at `domain` (any subdomain).
bool is_off_limits_page(std::string_view url, std::string_view domain);

// Refuses while the user holds the pane; otherwise tells the interface the agent drives (for
// `session`), arms the file-chooser interception once and shows the agent cursor.
Result<void> begin_pane_driving(const PaneEnv& env, std::string_view session);

// One "Input.dispatchMouseEvent": button "none" for a move, clickCount only for a press or
// release.
Result<void> send_mouse_event(const PaneEnv& env, std::string_view type, std::string_view button,
                              unsigned buttons, double x, double y, std::uint64_t click_count);
// The pointer to (x, y), then `clicks` presses and releases of `button`.
Result<void> click_at_point(const PaneEnv& env, std::string_view button, std::uint64_t clicks, bool in_sequence,
                            double x, double y);

// The arguments as the actions read them, before anything reaches the page.
Result<std::string> click_button(const nlohmann::json& args);  // "left", "right" or "middle"
std::uint64_t click_count(const nlohmann::json& args);         // 1 to 3
Result<std::string> text_to_type(const nlohmann::json& args);
bool submit_after_typing(const nlohmann::json& args);
Result<std::string> key_to_press(const nlohmann::json& args);
double wheel_dy(const nlohmann::json& args);

Result<nlohmann::json> pane_click(const PaneEnv& env, const nlohmann::json& args, bool in_sequence);
Result<nlohmann::json> pane_type(const PaneEnv& env, const nlohmann::json& args, bool in_sequence);
Result<nlohmann::json> pane_press(const PaneEnv& env, const nlohmann::json& args, bool in_sequence);
Result<nlohmann::json> pane_hover(const PaneEnv& env, const nlohmann::json& args);
Result<nlohmann::json> pane_scroll(const PaneEnv& env, const nlohmann::json& args, bool in_sequence);

// A page number as a whole number: truncated toward zero, clamped to 64 bits, NaN as 0.
std::int64_t whole_number(double v);

}  // namespace brind::pane
