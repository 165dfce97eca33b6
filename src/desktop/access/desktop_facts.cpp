#include "desktop/access/desktop_facts.hpp"

#include "desktop/display/window_list.hpp"
#include "desktop/display/x11.hpp"
#include "tools/call/tool_context.hpp"

#include <xcb/xcb.h>

#include <cstdlib>

namespace brind::desktop {
namespace {

std::optional<a11y::DeskPoint> facts_window_origin(std::uint32_t window) {
    auto x = x11_connection();
    if (!x) return std::nullopt;
    const X11Connection& c = **x;
    xcb_translate_coordinates_reply_t* reply =
        xcb_translate_coordinates_reply(c.connection, xcb_translate_coordinates(c.connection, window, c.root, 0, 0), nullptr);
    if (!reply) return std::nullopt;
    const a11y::DeskPoint point{reply->dst_x, reply->dst_y};
    std::free(reply);
    return point;
}

std::optional<a11y::DeskRect> facts_window_frame(std::uint32_t window) {
    auto x = x11_connection();
    if (!x) return std::nullopt;
    const auto frame = window_frame_rect(**x, window);
    if (!frame) return std::nullopt;
    return a11y::DeskRect{frame->x, frame->y, frame->width, frame->height};
}

std::uint32_t facts_window_pid(std::uint32_t window) {
    auto x = x11_connection();
    if (!x) return 0;
    const auto pid = x11_get_property_u32s(**x, window, "_NET_WM_PID");
    return pid.empty() ? 0 : pid.front();
}

std::string facts_window_title(std::uint32_t window) {
    auto x = x11_connection();
    if (!x) return {};
    std::string title = x11_get_string_property(**x, window, "_NET_WM_NAME");
    if (title.empty()) title = x11_get_string_property(**x, window, "WM_NAME");
    return title;
}

}  // namespace

a11y::DesktopFacts desktop_facts() {
    a11y::DesktopFacts facts;
    facts.window_origin = facts_window_origin;
    facts.window_frame = facts_window_frame;
    facts.window_pid = facts_window_pid;
    facts.window_title = facts_window_title;
    facts.window_at_point = [](double x, double y) { return window_at_point(x, y); };
    facts.process_stopped = process_not_responding;
    facts.own_pid = own_pid();
    facts.computer_use_engaged = [] { return tools::computer_use_active.load(); };
    return facts;
}

ListedControl listed_control(const a11y::ListedControl& control) {
    return ListedControl{control.name, control.role, control.automation_id, control.x,
                         control.y,    control.width, control.height,       control.enabled};
}

}  // namespace brind::desktop
