// The pointer tools: moves, clicks on a point or a named control, drags and strokes. Points
// come in the pixels of the last desktop picture and are mapped back to the desk.
#include "desktop/tools/desktop_tools.hpp"

#include "a11y/matching.hpp"
#include "desktop/access/access_requests.hpp"
#include "desktop/tools/action_effect.hpp"
#include "desktop/control/desk_pictures.hpp"
#include "desktop/access/desktop_facts.hpp"
#include "desktop/tools/desktop_wait.hpp"
#include "desktop/control/full_control.hpp"
#include "desktop/control/overlay.hpp"
#include "desktop/tools/picture_points.hpp"
#include "desktop/input/pointer_input.hpp"
#include "desktop/input/sequence_clicks.hpp"
#include "desktop/windows/window_focus.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cmath>

namespace brind::desktop {
namespace {

using nlohmann::json;
using DeskPoint = std::pair<double, double>;

std::optional<double> pt_number(const json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    const auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

Result<double> pt_required_number(const json& args, const char* key) {
    if (auto v = pt_number(args, key)) return *v;
    return fail("missing number '" + std::string(key) + "'");
}

void pt_pause(std::chrono::milliseconds pause) { (void)runtime::clock().sleep_for(pause, nullptr); }

Result<void> pt_refuse(const tools::ToolContext& ctx, const DeskPoint& p) {
    if (auto refusal = refuse_point_on_own_window(ctx.app, p.first, p.second)) return fail(std::move(*refusal));
    return {};
}

int pt_clicks(const json& args) {
    const std::uint64_t clicks = tools::json_arg_u64(args, "clicks").value_or(1);
    return static_cast<int>(std::clamp<std::uint64_t>(clicks, 1, 3));
}

std::string pt_click_did(MouseButton button, int clicks, std::int32_t x, std::int32_t y) {
    const std::string times = clicks >= 2 ? " x" + std::to_string(clicks) : "";
    return std::string(mouse_button_name(button)) + " click" + times + " at " + std::to_string(x) + "," +
           std::to_string(y);
}

// What the action visibly changed (the active window is read once more at the deadline).
EffectAnswer pt_effect(const DesktopEnv& env, const tools::ToolContext& ctx, const std::optional<ActiveWindowInfo>& before) {
    return observe_action_effect(env, ctx.stop, before);
}

// The picture points mapped with one scale, the view chosen for all of them.
struct MappedPoints {
    LastPicture view;
    std::vector<DeskPoint> desk;
};

Result<MappedPoints> pt_map_points(const std::vector<DeskPoint>& points) {
    const LastPicture current = TRY(current_picture());
    const LastPicture view = picture_for_points(current, picture_before_closeup(), points);
    const double s = picture_scale(view);
    MappedPoints mapped{view, {}};
    for (const auto& [x, y] : points) mapped.desk.emplace_back(view.left + x * s, view.top + y * s);
    return mapped;
}

Result<void> pt_refuse_all(const tools::ToolContext& ctx, const std::vector<DeskPoint>& points) {
    for (const DeskPoint& p : points) TRY(pt_refuse(ctx, p));
    return {};
}

Result<void> pt_glide_from_pointer(const tools::ToolContext& ctx, const DeskPoint& to) {
    // A direct jump does not look at the stop flag itself.
    if (stop_raised(ctx.stop)) return release_and_cancel();
    const auto [fx, fy] = cursor_position();
    return move_pointer_smoothly(ctx.stop, fx, fy, to.first, to.second);
}

json pt_motion_result(const DesktopEnv& env, std::string did, const LastPicture& view, EffectAnswer change) {
    json result{{"ok", true}, {"did", std::move(did)}, {"cursor", pointer_report(view)}, {"state", desktop_state_for_result(env)}};
    add_screen_change_note(result, change);
    return result;
}

// Clicks (the left button only) snap onto a small named control beside the point.
Result<json> pt_click_point(const DesktopEnv& env, const tools::ToolContext& ctx, MouseButton button, int clicks,
                            std::optional<DeskPoint> point) {
    std::optional<ListedControl> hit;
    bool aimed = false;
    const bool at_pointer = !point;
    if (at_pointer) {
        const auto [cx, cy] = cursor_position();
        point = DeskPoint(cx, cy);
    }
    TRY(pt_refuse(ctx, *point));
    if (!at_pointer && button == MouseButton::left) {
        const PointResult found = request_control_at_point(point->first, point->second);
        if (found.control) hit = listed_control(*found.control);
        if (found.snapped) {
            aimed = true;
            point = DeskPoint(found.x, found.y);
            TRY(pt_refuse(ctx, *point));
        }
    }
    const std::int32_t x = saturate_i32(point->first), y = saturate_i32(point->second);
    const std::optional<ActiveWindowInfo> before = active_window_info();
    // A zero-sized control at the point: click_at_point glides there and clicks its centre.
    const ListedControl spot{"", "", "", x, y, 0, 0, true};
    if (stop_raised(ctx.stop)) return fail(release_and_cancel().error());
    TRY(click_at_point(ctx, spot, button, clicks));
    record_click(x, y);
    const EffectAnswer change = pt_effect(env, ctx, before);
    json result{{"ok", true},
                {"did", pt_click_did(button, clicks, x, y)},
                {"cursor", pointer_report(last_picture())},
                {"state", desktop_state_for_result(env)}};
    if (hit) result["clicked"] = control_report(*hit);
    if (aimed) result["aimed"] = k_aimed_note;
    add_screen_change_note(result, change);
    return result;
}

Result<json> pt_click_named(const DesktopEnv& env, const tools::ToolContext& ctx, const json& args,
                            const std::string& name, MouseButton button, int clicks) {
    const std::optional<ActiveWindowInfo> before = active_window_info();
    const std::optional<std::string> role = json_arg_text(args, "role");
    const UserWindow window = TRY(resolve_window_target(args, false));
    ListedControl control;
    ControlOutcome outcome{{}, ClickOutcome::clicked};
    if (button == MouseButton::left && clicks == 1) {
        const InvokeResult invoked =
            TRY(retry_when_no_control([&] { return request_invoke_control(window.window_id, name, role); }));
        control = listed_control(invoked.control);
        if (stop_raised(ctx.stop)) return fail(release_and_cancel().error());
        const double cx = control.left + control.width * 0.5, cy = control.top + control.height * 0.5;
        if (!invoked.action.nothing_done && invoked.action.word) {
            outcome = {*invoked.action.word,
                       invoked.action.unconfirmed ? ClickOutcome::invoked_late : ClickOutcome::invoked};
            glide_pointer_to(ctx.stop, cx, cy);
        } else {
            TRY(click_at_point(ctx, control, button, 1));
        }
    } else {
        const std::vector<a11y::ListedControl> controls = TRY(request_control_list(window.window_id));
        const auto best = a11y::best_control_match(controls, name, role, false);
        if (!best) return fail(a11y::describe_missing_control(name, role, controls));
        control = listed_control(controls[*best]);
        if (stop_raised(ctx.stop)) return fail(release_and_cancel().error());
        TRY(click_at_point(ctx, control, button, clicks));
    }
    record_click(control.left + control.width / 2, control.top + control.height / 2);
    const EffectAnswer change = pt_effect(env, ctx, before);
    json result{{"ok", true},
                {"did", describe_control_action(control, outcome, button, clicks, window.title)},
                {"control", control_report(control)},
                {"state", desktop_state_for_result(env)}};
    add_screen_change_note(result, change);
    return result;
}

std::optional<std::string> pt_control_name(const json& args) {
    for (const char* key : {"element", "text", "name"})
        if (auto name = json_arg_text(args, key)) return name;
    return std::nullopt;
}

// A stroke's point: [x, y] with two JSON numbers, or an object with readable x and y.
std::optional<DeskPoint> pt_stroke_point(const json& p) {
    if (p.is_array()) {
        if (p.size() == 2 && p[0].is_number() && p[1].is_number()) return DeskPoint(p[0].get<double>(), p[1].get<double>());
        return std::nullopt;
    }
    if (!p.is_object()) return std::nullopt;
    const auto x = tools::json_arg_has_number(p, "x"), y = tools::json_arg_has_number(p, "y");
    if (!x || !y) return std::nullopt;
    return DeskPoint(*x, *y);
}

// Steps of at least 4 ms, at most 220 of them.
std::chrono::milliseconds pt_step_pause(std::uint64_t total_ms, std::uint64_t steps) {
    const std::uint64_t pause = total_ms / steps;
    return std::chrono::milliseconds(pause < 5 ? 4 : pause);
}

}  // namespace

Result<json> desktop_move(const DesktopEnv& env, const tools::ToolContext& ctx, const json& args) {
    const LastPicture view = TRY(current_picture());
    const auto [x, y] = TRY(screen_point_from_args(view, args));
    TRY(pt_refuse(ctx, {x, y}));
    if (stop_raised(ctx.stop)) return fail(release_and_cancel().error());
    if (in_action_sequence())
        TRY(move_pointer_to(x, y));
    else
        TRY(pt_glide_from_pointer(ctx, {x, y}));
    return json{{"ok", true},
                {"did", k_moved_pointer_did},
                {"cursor", pointer_report(last_picture())},
                {"state", desktop_state_for_result(env)}};
}

Result<json> desktop_click(const DesktopEnv& env, const tools::ToolContext& ctx, const json& args) {
    const std::optional<std::string> name = pt_control_name(args);
    const MouseButton button = TRY(mouse_button_from_args(args));
    const int clicks = pt_clicks(args);
    if (name) return pt_click_named(env, ctx, args, *name, button, clicks);
    const bool has_x = pt_number(args, "x").has_value(), has_y = pt_number(args, "y").has_value();
    if (has_x != has_y) return fail(std::string(k_both_coordinates_text));
    if (!has_x) return pt_click_point(env, ctx, button, clicks, std::nullopt);
    const LastPicture view = TRY(current_picture());
    const auto point = TRY(screen_point_from_args(view, args));
    return pt_click_point(env, ctx, button, clicks, point);
}

Result<json> desktop_drag(const DesktopEnv& env, const tools::ToolContext& ctx, const json& args) {
    const double from_x = TRY(pt_required_number(args, "fromX"));
    const double from_y = TRY(pt_required_number(args, "fromY"));
    const double to_x = TRY(pt_required_number(args, "toX"));
    const double to_y = TRY(pt_required_number(args, "toY"));
    const MappedPoints mapped = TRY(pt_map_points({{from_x, from_y}, {to_x, to_y}}));
    TRY(pt_refuse_all(ctx, mapped.desk));
    const std::uint64_t d = std::clamp<std::uint64_t>(tools::json_arg_u64(args, "durationMs").value_or(600), 150, 4000);
    const std::optional<ActiveWindowInfo> before = active_window_info();
    const DeskPoint start = mapped.desk[0], end = mapped.desk[1];
    TRY(pt_glide_from_pointer(ctx, start));
    pt_pause(k_before_drag_press);
    const std::uint64_t steps = std::min<std::uint64_t>(d / 16, 220);
    TRY(with_left_button_held(ctx.stop, [&] {
        return glide_pointer(int(steps), pt_step_pause(d, steps), ctx.stop, start.first, start.second, end.first,
                             end.second);
    }));
    const EffectAnswer change = pt_effect(env, ctx, before);
    return pt_motion_result(env, "dragged and released", mapped.view, change);
}

Result<json> desktop_draw(const DesktopEnv& env, const tools::ToolContext& ctx, const json& args) {
    const auto given = args.is_object() ? args.find("points") : args.end();
    if (!args.is_object() || given == args.end() || !given->is_array()) return fail(std::string(k_missing_points_text));
    std::vector<DeskPoint> points;
    for (const json& p : *given) {
        const auto point = pt_stroke_point(p);
        if (!point) return fail(std::string(k_point_shape_text));
        points.push_back(*point);
    }
    if (points.size() < 2) return fail(std::string(k_two_points_text));
    if (points.size() > k_stroke_point_limit) points.resize(k_stroke_point_limit);
    const MappedPoints mapped = TRY(pt_map_points(points));
    TRY(pt_refuse_all(ctx, mapped.desk));
    const std::vector<DeskPoint>& desk = mapped.desk;
    std::vector<double> lengths;
    double total = 0;
    for (std::size_t i = 0; i + 1 < desk.size(); ++i) {
        lengths.push_back(std::hypot(desk[i + 1].first - desk[i].first, desk[i + 1].second - desk[i].second));
        total += lengths.back();
    }
    const std::uint64_t wanted = tools::json_arg_u64(args, "durationMs").value_or(std::uint64_t(std::llround(0.55 * total)));
    const std::uint64_t d = std::clamp<std::uint64_t>(wanted, 120, 6000);
    const std::optional<ActiveWindowInfo> before = active_window_info();
    TRY(pt_glide_from_pointer(ctx, desk.front()));
    pt_pause(k_before_draw_press);
    TRY(with_left_button_held(ctx.stop, [&]() -> Result<void> {
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            const double share = total > 0 ? lengths[i] / total * double(d) : double(d) / double(lengths.size());
            const std::uint64_t segment = std::max<std::uint64_t>(16, std::uint64_t(std::llround(share)));
            std::uint64_t steps = segment / 16;
            steps = std::min<std::uint64_t>(steps < 7 ? 6 : steps, 220);
            TRY(glide_pointer(int(steps), pt_step_pause(segment, steps), ctx.stop, desk[i].first, desk[i].second,
                              desk[i + 1].first, desk[i + 1].second));
        }
        return {};
    }));
    const EffectAnswer change = pt_effect(env, ctx, before);
    return pt_motion_result(env,
                            "drew one stroke through " + std::to_string(desk.size()) + " points, " +
                                std::to_string(std::llround(total)) + " px of line",
                            mapped.view, change);
}

}  // namespace brind::desktop
