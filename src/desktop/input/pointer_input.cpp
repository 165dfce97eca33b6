#include "desktop/input/pointer_input.hpp"

#include "desktop/control/desktop_env.hpp"
#include "desktop/control/full_control.hpp"
#include "desktop/control/overlay.hpp"
#include "desktop/display/wayland_control.hpp"
#include "platform/clock.hpp"
#include "platform/desktop_session.hpp"
#include "tools/call/tool_context.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace brind::desktop {
namespace {

thread_local bool t_in_action_sequence = false;

void pause_for(std::chrono::milliseconds pause) {
    if (pause.count() > 0) (void)runtime::clock().sleep_for(pause, nullptr);
}

}  // namespace

std::int16_t xtest_coordinate(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);  // half away from zero
    return static_cast<std::int16_t>(std::clamp(r, -32768.0, 32767.0));
}

int glide_steps(double distance) {
    const double steps = std::ceil(distance / k_glide_step_length);
    if (!(steps >= k_min_glide_steps)) return k_min_glide_steps;
    return steps > k_max_glide_steps ? k_max_glide_steps : static_cast<int>(steps);
}

double glide_ease(int step, int steps) {
    if (step >= steps) return 1.0;
    const double t = double(step) / double(steps);
    if (t < 0.5) return 2 * t * t;
    const double rest = 2 - 2 * t;
    return 1 - rest * rest / 2;
}

Result<void> move_pointer_to(double x, double y) {
    if (desktop_session::is_wayland_session()) return portal_move_pointer(x, y);
    return xtest_fake_input(k_motion_event, 0, xtest_coordinate(x), xtest_coordinate(y));
}

Result<void> move_pointer_smoothly(const runtime::CancelToken& stop, double from_x, double from_y, double to_x,
                                   double to_y) {
    if (tools::computer_use_active.load() && overlay_page_ready.load()) {
        const double distance = std::hypot(to_x - from_x, to_y - from_y);
        return glide_pointer(glide_steps(distance), k_glide_step_pause, stop, from_x, from_y, to_x, to_y);
    }
    return move_pointer_to(to_x, to_y);
}

Result<void> glide_pointer(int steps, std::chrono::milliseconds pause, const runtime::CancelToken& stop,
                           double from_x, double from_y, double to_x, double to_y) {
    for (int i = 1; i <= steps; ++i) {
        if (stop_raised(stop)) return release_and_cancel();
        const double e = glide_ease(i, steps);
        TRY(move_pointer_to(from_x + (to_x - from_x) * e, from_y + (to_y - from_y) * e));
        pause_for(pause);
    }
    return {};
}

Result<void> press_mouse_button(MouseButton button, bool pressed) {
    if (pressed)
        hold_button(button);
    else
        drop_button(button);
    return send_button_event(button, pressed);
}

Result<void> with_left_button_held(const runtime::CancelToken& stop, const std::function<Result<void>()>& motion) {
    if (stop_raised(stop)) return release_and_cancel();
    TRY(press_mouse_button(MouseButton::left, true));
    const Result<void> moved = motion();
    TRY(press_mouse_button(MouseButton::left, false));
    return moved;
}

std::optional<std::string> refuse_point_on_own_window(shell::App* app, double x, double y) {
    if (point_on_own_x11_window(x, y)) return std::string(k_own_window_point_text);
    if (own_window_showing(app, false)) return std::string(k_own_window_wayland_text);
    return std::nullopt;
}

Result<void> click_at_point(const tools::ToolContext& ctx, const ListedControl& control, MouseButton button,
                            int clicks) {
    const double x = control.left + control.width * 0.5;
    const double y = control.top + control.height * 0.5;
    if (auto refusal = refuse_point_on_own_window(ctx.app, x, y)) return fail(std::move(*refusal));
    if (in_action_sequence()) {
        TRY(move_pointer_to(x, y));
    } else {
        const auto [from_x, from_y] = cursor_position();
        TRY(move_pointer_smoothly(ctx.stop, from_x, from_y, x, y));
    }
    for (int i = 0; i < clicks; ++i) {
        if (stop_raised(ctx.stop)) return release_and_cancel();
        TRY(press_mouse_button(button, true));
        pause_for(k_click_hold);
        TRY(press_mouse_button(button, false));
        pause_for(k_after_release_pause);
        if (i + 1 < clicks) pause_for(k_between_clicks_pause);
    }
    return {};
}

// The overlay keeps the one record its ripple is drawn from.
void note_overlay_click(double x, double y) { record_click(x, y); }

OverlayClick overlay_click() {
    const std::uint64_t clicks = agent_clicks.load();
    const auto [x, y] = last_recorded_click();
    return OverlayClick{x, y, clicks};
}

std::string_view mouse_button_name(MouseButton button) {
    switch (button) {
        case MouseButton::left: return "left";
        case MouseButton::right: return "right";
        case MouseButton::middle: return "middle";
    }
    return "left";
}

std::string click_result_text(const ListedControl& control, ClickOutcome outcome, std::string_view verb,
                              MouseButton button, int clicks, std::string_view window_title) {
    const std::string described = describe_control(control);
    const std::string in = " in \"" + std::string(window_title) + "\"";
    switch (outcome) {
        case ClickOutcome::invoked: return std::string(verb) + " " + described + in;
        case ClickOutcome::invoked_late:
            return std::string(verb) + " " + described + in + " - it is still busy, most likely a dialog it opened";
        case ClickOutcome::clicked: break;
    }
    const std::string count = clicks >= 2 ? " x" + std::to_string(clicks) : "";
    return std::string(mouse_button_name(button)) + " click" + count + " on " + described + in;
}

bool in_action_sequence() { return t_in_action_sequence; }

ActionSequenceScope::ActionSequenceScope() : previous_(t_in_action_sequence) { t_in_action_sequence = true; }
ActionSequenceScope::~ActionSequenceScope() { t_in_action_sequence = previous_; }

}  // namespace brind::desktop
