#pragma once
// The agent's pointer: moves that jump or glide along an eased path, buttons kept in the
// held-input record, clicks on a named control that refuse to land on this program's own
// windows, the click record the overlay page shows, and the words for a click's result.

#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/display/synthetic_input.hpp"
#include "desktop/windows/user_windows.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace brind::tools {
struct ToolContext;
}

namespace brind::desktop {

inline constexpr std::chrono::milliseconds k_glide_step_pause{4};
inline constexpr std::chrono::milliseconds k_click_hold{45};
inline constexpr std::chrono::milliseconds k_after_release_pause{35};
inline constexpr std::chrono::milliseconds k_between_clicks_pause{50};
inline constexpr double k_glide_step_length = 30.0;
inline constexpr int k_min_glide_steps = 3;
inline constexpr int k_max_glide_steps = 12;

inline constexpr std::string_view k_own_window_point_text =
    "that point is on the software's own window, which it never drives. Aim at the user's apps instead.";
inline constexpr std::string_view k_own_window_wayland_text =
    "the software's own window is on screen, and this Wayland desktop does not say where, so no click can be sure "
    "to miss it. Take a screenshot first (the window steps aside), or ask the user to minimise it.";

// One of the two texts above when a click at the desk point could land on this program's own
// window; nothing when it may go ahead.
std::optional<std::string> refuse_point_on_own_window(shell::App* app, double x, double y);

// A desk coordinate as XTEST takes it: rounded half away from zero, held to -32768..32767.
std::int16_t xtest_coordinate(double v);
// The glide's steps for a distance: ceil(distance / 30), held to 3..12.
int glide_steps(double distance);
// The eased share of the way after step i of n.
double glide_ease(int step, int steps);

Result<void> move_pointer_to(double x, double y);
// Glides while computer use is engaged and the overlay page is ready; jumps otherwise.
Result<void> move_pointer_smoothly(const runtime::CancelToken& stop, double from_x, double from_y, double to_x,
                                   double to_y);
// A raised stop flag before a step releases everything held and answers "cancelled".
Result<void> glide_pointer(int steps, std::chrono::milliseconds pause, const runtime::CancelToken& stop,
                           double from_x, double from_y, double to_x, double to_y);
Result<void> press_mouse_button(MouseButton button, bool pressed);
// `motion` with the left button down (a drag); the button is lifted on every path, a failed
// motion as much as a stop, and a failed lift is the answer before a failed motion.
Result<void> with_left_button_held(const runtime::CancelToken& stop, const std::function<Result<void>()>& motion);
// One to three clicks at the control's centre.
Result<void> click_at_point(const tools::ToolContext& ctx, const ListedControl& control, MouseButton button,
                            int clicks);

// The overlay's record of the last click.
void note_overlay_click(double x, double y);
struct OverlayClick {
    double x = 0, y = 0;
    std::uint64_t clicks = 0;
};
OverlayClick overlay_click();

enum class ClickOutcome { invoked, invoked_late, clicked };
std::string_view mouse_button_name(MouseButton button);
// `verb` is the control action's verb ("invoked", "toggled on"); unused for a pointer click.
std::string click_result_text(const ListedControl& control, ClickOutcome outcome, std::string_view verb,
                              MouseButton button, int clicks, std::string_view window_title);

// Whether the calling thread runs an action sequence, whose pointer moves jump.
bool in_action_sequence();
// Raises the calling thread's sequence flag for its lifetime and puts the old value back.
class ActionSequenceScope {
public:
    ActionSequenceScope();
    ~ActionSequenceScope();
    ActionSequenceScope(const ActionSequenceScope&) = delete;
    ActionSequenceScope& operator=(const ActionSequenceScope&) = delete;

private:
    bool previous_;
};

}  // namespace brind::desktop
