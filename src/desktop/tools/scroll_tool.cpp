// The wheel: notches over the window under the pointer, or over a point of the last picture.
#include "desktop/tools/desktop_tools.hpp"

#include "desktop/control/desk_pictures.hpp"
#include "desktop/tools/desktop_wait.hpp"
#include "desktop/control/full_control.hpp"
#include "desktop/tools/picture_points.hpp"
#include "desktop/input/pointer_input.hpp"
#include "desktop/windows/window_focus.hpp"
#include "platform/clock.hpp"
#include "platform/desktop_session.hpp"
#include "portal/portal_state.hpp"

#include <algorithm>
#include <cmath>

namespace brind::desktop {
namespace {

using nlohmann::json;

bool sc_both_numbers(const json& args) {
    if (!args.is_object()) return false;
    const auto x = args.find("x"), y = args.find("y");
    return x != args.end() && y != args.end() && x->is_number() && y->is_number();
}

void sc_pause(std::chrono::milliseconds pause) { (void)runtime::clock().sleep_for(pause, nullptr); }

// X11 wheel buttons: 4 up, 5 down, 6 left, 7 right.
std::uint8_t sc_wheel_button(bool horizontal, int step) {
    if (horizontal) return step > 0 ? 7 : 6;
    return step > 0 ? 5 : 4;
}

Result<void> sc_notch(bool horizontal, int step) {
    if (desktop_session::is_wayland_session()) return portal::portal_pointer_axis(horizontal ? 1 : 0, step);
    const std::uint8_t button = sc_wheel_button(horizontal, step);
    TRY(xtest_fake_input(k_button_press_event, button, 0, 0));
    return xtest_fake_input(k_button_release_event, button, 0, 0);
}

}  // namespace

Result<json> desktop_scroll(const DesktopEnv& env, const tools::ToolContext& ctx, const json& args) {
    if (stop_raised(ctx.stop)) return fail(std::string(k_cancelled_text));
    std::optional<std::pair<double, double>> aimed;
    std::optional<LastPicture> view;
    if (sc_both_numbers(args)) {
        view = TRY(current_picture());
        const auto point = TRY(screen_point_from_args(*view, args));
        if (auto refusal = refuse_point_on_own_window(ctx.app, point.first, point.second)) return fail(std::move(*refusal));
        const auto [fx, fy] = cursor_position();
        TRY(move_pointer_smoothly(ctx.stop, fx, fy, point.first, point.second));
        aimed = point;
        sc_pause(k_scroll_aim_pause);
    } else {
        view = last_picture();
        const auto [px, py] = cursor_position();
        if (auto refusal = refuse_point_on_own_window(ctx.app, px, py)) return fail(std::move(*refusal));
    }
    const double a = std::clamp(tools::json_arg_has_number(args, "amount").value_or(3.0), -30.0, 30.0);
    const bool horizontal = tools::json_arg_bool(args, "horizontal").value_or(false);
    const int notches = std::clamp(static_cast<int>(std::ceil(std::abs(a))), 1, 30);
    const int step = a >= 0 ? 1 : -1;
    const std::string direction = horizontal ? (a >= 0 ? "right" : "left") : (a >= 0 ? "down" : "up");

    std::pair<double, double> under = aimed.value_or(std::pair<double, double>{});
    if (!aimed) {
        const auto [px, py] = cursor_position();
        under = {double(px), double(py)};
    }
    if (const auto window = window_at_point(under.first, under.second)) (void)raise_window(*window);

    for (int i = 0; i < notches; ++i) {
        if (stop_raised(ctx.stop)) return fail(std::string(k_cancelled_text));
        if (aimed) TRY(move_pointer_to(aimed->first, aimed->second));
        TRY(sc_notch(horizontal, step));
        sc_pause(k_scroll_notch_pause);
    }
    return json{{"ok", true},
                {"did", "scrolled " + direction + " " + shortest_number(std::abs(a)) + " notch" + (notches != 1 ? "es" : "")},
                {"cursor", pointer_report(view)},
                {"state", desktop_state_for_result(env)}};
}

}  // namespace brind::desktop
