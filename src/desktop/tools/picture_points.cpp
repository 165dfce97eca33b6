#include "desktop/tools/picture_points.hpp"

#include "desktop/control/full_control.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cmath>

namespace brind::desktop {
namespace {

std::optional<double> point_arg_number(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    const auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

double floored_scale(const LastPicture& picture) {
    return picture.picture_width == 0 ? 1.0 : std::max(0.0001, double(picture.width) / picture.picture_width);
}

nlohmann::json tenth_or_null(double value) {
    const double rounded = std::round(value * 10) / 10;
    return std::isfinite(rounded) ? nlohmann::json(rounded) : nlohmann::json(nullptr);
}

}  // namespace

double desk_coordinate(double value, double scale, std::int32_t origin, std::uint32_t span) {
    const double point = value * scale + origin;
    // A span under 3 pixels leaves no inner pixels; its middle one stands for all of it.
    if (span < 3) return double(origin) + double(span / 2);
    return std::clamp(point, double(origin) + 1, double(origin) + double(span) - 2);
}

Result<std::pair<double, double>> screen_point_from_args(const LastPicture& current, const nlohmann::json& args) {
    const auto x = point_arg_number(args, "x");
    if (!x) return fail("missing number 'x'");
    const auto y = point_arg_number(args, "y");
    if (!y) return fail("missing number 'y'");
    const std::optional<LastPicture> before = picture_before_closeup();
    const LastPicture chosen = picture_for_points(current, before, {{*x, *y}});
    if (*x < 0 || *y < 0 || *x > chosen.picture_width || *y > chosen.picture_height)
        return fail("the point (" + shortest_number(*x) + ", " + shortest_number(*y) + ") is outside the \"" +
                    chosen.short_description + "\" picture, which is " + std::to_string(chosen.picture_width) + "x" +
                    std::to_string(chosen.picture_height) +
                    " pixels. Call take_screenshot with target \"screen\" again and read the numbers off that image.");
    const double s = picture_scale(chosen);
    return std::pair{desk_coordinate(*x, s, chosen.left, chosen.width), desk_coordinate(*y, s, chosen.top, chosen.height)};
}

Result<MouseButton> mouse_button_from_args(const nlohmann::json& args) {
    if (!args.is_object()) return MouseButton::left;
    const auto it = args.find("button");
    if (it == args.end() || !it->is_string()) return MouseButton::left;
    const std::string& name = it->get_ref<const std::string&>();
    if (name.empty() || name == "left") return MouseButton::left;
    if (name == "right") return MouseButton::right;
    if (name == "middle") return MouseButton::middle;
    return fail("unknown button '" + name + "'; use left, right or middle");
}

std::optional<std::pair<std::int64_t, std::int64_t>> picture_point_for_screen(double x, double y) {
    const auto picture = last_picture();
    if (!picture) return std::nullopt;
    const double s = floored_scale(*picture);
    const double px = (double(saturate_i32(x)) - picture->left) / s;
    const double py = (double(saturate_i32(y)) - picture->top) / s;
    if (!(px >= 0 && px <= picture->picture_width && py >= 0 && py <= picture->picture_height)) return std::nullopt;
    return std::pair{std::llround(px), std::llround(py)};
}

nlohmann::json pointer_report(const std::optional<LastPicture>& picture) {
    const auto [x, y] = cursor_position();
    if (!picture) return {{"x", x}, {"y", y}, {"in", "screen pixels"}};
    const double s = floored_scale(*picture);
    return {{"x", tenth_or_null((double(x) - picture->left) / s)}, {"y", tenth_or_null((double(y) - picture->top) / s)}};
}

void add_screen_change_note(nlohmann::json& result, EffectAnswer change) {
    if (change == EffectAnswer::changed) {
        result["screenChanged"] = true;
    } else if (change == EffectAnswer::no_effect) {
        result["screenChanged"] = false;
        result["note"] = k_screen_change_note;
    }
}

nlohmann::json control_report(const ListedControl& control) {
    nlohmann::json out{{"name", std::string(text::trim(control.name))}, {"role", control.role}};
    const auto at = picture_point_for_screen(control.left + control.width * 0.5, control.top + control.height * 0.5);
    if (at) out["at"] = {at->first, at->second};
    return out;
}

std::optional<ActiveWindowSnapshot> active_window_snapshot() {
    auto info = active_window_info();
    if (!info) return std::nullopt;
    return ActiveWindowSnapshot{info->window_id, std::move(info->title)};
}

bool active_window_changed(const std::optional<ActiveWindowSnapshot>& before,
                           const std::optional<ActiveWindowSnapshot>& after) {
    if (!before || !after) return false;
    return before->window_id != after->window_id || before->title != after->title;
}

}  // namespace brind::desktop
