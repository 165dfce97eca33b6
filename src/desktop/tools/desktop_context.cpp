#include "desktop/tools/desktop_context.hpp"

#include "desktop/control/full_control.hpp"
#include "desktop/windows/user_windows.hpp"
#include "desktop/display/window_list.hpp"
#include "desktop/display/x11.hpp"

namespace brind::desktop {

std::optional<std::string> screen_for_point(const std::vector<ScreenInfo>& screens, double px, double py) {
    for (const ScreenInfo& s : screens) {
        const double x = s.x, y = s.y;
        if (x <= px && px < x + double(s.width) && y <= py && py < y + double(s.height)) return s.label;
    }
    for (const ScreenInfo& s : screens)
        if (s.primary) return s.label;
    return std::nullopt;
}

nlohmann::ordered_json desktop_context(const DesktopEnv& env) {
    const std::vector<ScreenInfo> screens = list_screens(env).value_or(std::vector<ScreenInfo>{});
    auto label_or_null = [](const std::optional<std::string>& label) {
        return label ? nlohmann::ordered_json(*label) : nlohmann::ordered_json(nullptr);
    };
    const auto [px, py] = cursor_position();
    nlohmann::ordered_json out;
    const std::optional<ActiveWindowInfo> active = active_window_info();
    if (!active) {
        out["active"] = "(nothing)";
        out["activeScreen"] = nullptr;
    } else {
        out["active"] = active->app_name.empty() ? active->title : active->title + " (" + active->app_name + ")";
        std::optional<std::string> screen;
        if (auto x = x11_connection()) {
            if (auto frame = window_frame_rect(**x, active->window_id))
                screen = screen_for_point(screens, frame->x + frame->width / 2, frame->y + frame->height / 2);
        }
        out["activeScreen"] = label_or_null(screen);
    }
    out["pointerScreen"] = label_or_null(screen_for_point(screens, px, py));
    return out;
}

}  // namespace brind::desktop
