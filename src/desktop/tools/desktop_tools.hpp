#pragma once
// The single-action desktop tools the dispatcher routes to: the window and screen listings,
// focus, pointer moves and clicks, drags and strokes, the wheel, typing and key combinations.
// Each takes the call's context (stop flag, application) and its argument object, performs
// one action and answers with a result whose "did" says what was done, or an error text.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/control/desktop_env.hpp"
#include "platform/clock.hpp"
#include "platform/result.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::desktop {

inline constexpr std::size_t k_window_listing_limit = 40;
inline constexpr std::string_view k_own_windows_note =
    "the software's own windows are marked own: true and are never targets";

inline constexpr std::string_view k_missing_focus_window_text = "missing 'window': name the window, e.g. \"chrome\"";
inline constexpr std::string_view k_focus_keeps_size_note =
    "that window keeps its own size; drive it as it is, or look at it and click inside it";
inline constexpr std::string_view k_focus_covered_note =
    "something is still over the middle of it, so a screen recording would film that instead. Bring it fully "
    "forward, minimize the thing on top, or film a screen the user is not working on.";
inline constexpr std::chrono::milliseconds k_after_unminimize_wait{90};

inline constexpr std::string_view k_both_coordinates_text = "both x and y are required when clicking by coordinates";
inline constexpr std::string_view k_moved_pointer_did = "moved the pointer";
inline constexpr std::string_view k_aimed_note =
    "the point was on no control, a few pixels from this one - the click was moved onto it";
inline constexpr std::chrono::milliseconds k_named_retry_pause{450};
inline constexpr std::string_view k_no_control_prefix = "no control named";
inline constexpr std::string_view k_no_field_prefix = "no field named";

inline constexpr std::string_view k_missing_points_text = "missing points: the list of points the stroke passes through";
inline constexpr std::string_view k_point_shape_text =
    "every point needs an x and a y, as [x, y] or {\"x\": .., \"y\": ..}";
inline constexpr std::string_view k_two_points_text = "a stroke needs at least two points";
inline constexpr std::size_t k_stroke_point_limit = 400;
inline constexpr std::chrono::milliseconds k_before_drag_press{60};
inline constexpr std::chrono::milliseconds k_before_draw_press{40};

inline constexpr std::chrono::milliseconds k_scroll_aim_pause{25};
inline constexpr std::chrono::milliseconds k_scroll_notch_pause{20};

inline constexpr std::string_view k_missing_text_text = "missing text";
inline constexpr std::string_view k_nothing_to_type_text = "nothing to type";
inline constexpr std::string_view k_missing_keys_text = "missing keys, e.g. \"ctrl+s\" or [\"ctrl\", \"s\"]";
inline constexpr std::string_view k_no_keys_text = "no keys to press";
inline constexpr std::size_t k_type_char_limit = 4000;
inline constexpr std::size_t k_typed_echo_chars = 120;
inline constexpr std::chrono::milliseconds k_before_submit{30};
// Undo pressed this often within the span raises the undo streak the dispatcher warns about.
inline constexpr std::chrono::seconds k_undo_span{300};
inline constexpr std::size_t k_undo_streak = 6;

// Raised by desktop_keys at the sixth undo within k_undo_span; the dispatcher exchanges it.
extern std::atomic<bool> undo_streak_flag;

// A named control that a window which just opened has not published yet gets one more try
// after a short pause.
template <typename F>
auto retry_when_no_control(F&& request) -> decltype(request()) {
    auto answer = request();
    const auto missing = [&] {
        const std::string_view message = answer.error().message();
        return message.starts_with(k_no_control_prefix) || message.starts_with(k_no_field_prefix);
    };
    if (!answer && missing()) {
        (void)runtime::clock().sleep_for(k_named_retry_pause, nullptr);
        answer = request();
    }
    return answer;
}

using DesktopTool = Result<nlohmann::json>(const DesktopEnv&, const tools::ToolContext&, const nlohmann::json&);
using DesktopHandler = std::function<DesktopTool>;

DesktopTool desktop_windows, desktop_screens, desktop_focus;
DesktopTool desktop_move, desktop_click, desktop_drag, desktop_draw, desktop_scroll;
DesktopTool desktop_type, desktop_keys;

namespace detail {
// Forgets the undo presses and lowers the streak (tests).
void reset_undo_history_for_tests();
}  // namespace detail

}  // namespace brind::desktop
