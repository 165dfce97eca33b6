#include "desktop/display/window_list.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdlib>
#include <limits>

namespace brind::desktop {
namespace {

enum AtomIndex : std::size_t {
    a_frame_extents, a_wm_state, a_window_type, a_wm_desktop, a_wm_pid, a_net_wm_name, a_wm_name,
    a_hidden, a_max_vert, a_max_horz, a_skip_taskbar, a_type_normal, a_type_dialog, a_atom_count
};
constexpr std::array<std::string_view, a_atom_count> k_atom_names = {
    "_NET_FRAME_EXTENTS", "_NET_WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_DESKTOP", "_NET_WM_PID",
    "_NET_WM_NAME", "WM_NAME", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_MAXIMIZED_VERT",
    "_NET_WM_STATE_MAXIMIZED_HORZ", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DIALOG"};

// The properties one window's record reads, in the order of the atom table.
constexpr std::array<std::pair<AtomIndex, std::uint32_t>, 7> k_window_properties = {{
    {a_frame_extents, k_list_property_units},
    {a_wm_state, k_list_property_units},
    {a_window_type, k_list_property_units},
    {a_wm_desktop, k_list_property_units},
    {a_wm_pid, k_list_property_units},
    {a_net_wm_name, k_string_property_units},
    {a_wm_name, k_string_property_units},
}};

using Atoms = std::vector<std::uint32_t>;

Atoms window_atoms(const X11Connection& x) { return x11_atoms(x, k_atom_names); }

// The requests of one window, sent together; their replies are taken in `finish`.
struct PendingWindow {
    std::uint32_t window = 0;
    xcb_get_geometry_cookie_t geometry{};
    xcb_translate_coordinates_cookie_t origin{};
    std::array<std::optional<xcb_get_property_cookie_t>, k_window_properties.size()> properties{};
};

PendingWindow send_window_requests(const X11Connection& x, std::uint32_t window, const Atoms& atoms) {
    PendingWindow p;
    p.window = window;
    p.geometry = xcb_get_geometry(x.connection, window);
    p.origin = xcb_translate_coordinates(x.connection, window, x.root, 0, 0);
    for (std::size_t i = 0; i < k_window_properties.size(); ++i) {
        const auto [atom, units] = k_window_properties[i];
        if (atoms[atom] == 0) continue;
        p.properties[i] = xcb_get_property(x.connection, 0, window, atoms[atom], XCB_GET_PROPERTY_TYPE_ANY, 0, units);
    }
    return p;
}

bool holds(const std::vector<std::uint32_t>& values, std::uint32_t atom) {
    return atom != 0 && std::ranges::find(values, atom) != values.end();
}

std::int32_t clamp32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// Takes every reply of `p` (so none is left queued) and builds the record.
std::optional<X11Window> finish(const X11Connection& x, PendingWindow& p, const Atoms& atoms,
                                std::optional<std::uint32_t> current) {
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(x.connection, p.geometry, nullptr);
    xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(x.connection, p.origin, nullptr);
    std::array<std::optional<PropertyReply>, k_window_properties.size()> props;
    for (std::size_t i = 0; i < props.size(); ++i)
        if (p.properties[i]) props[i] = take_property_reply(xcb_get_property_reply(x.connection, *p.properties[i], nullptr));
    std::optional<X11Window> out;
    if (geometry && origin) {
        const FrameRect frame =
            frame_from(origin->dst_x, origin->dst_y, geometry->width, geometry->height, property_u32s(props[0]));
        const auto states = property_u32s(props[1]);
        const auto types = property_u32s(props[2]);
        const auto desktop = property_u32s(props[3]);
        const auto pid = property_u32s(props[4]);
        X11Window w;
        w.title = string_property_text(props[5]);
        if (w.title.empty()) w.title = string_property_text(props[6]);
        w.x = frame.x;
        w.y = frame.y;
        w.width = frame.width;
        w.height = frame.height;
        w.window = p.window;
        w.pid = pid.empty() ? 0 : pid.front();
        w.hidden = holds(states, atoms[a_hidden]);
        w.on_other_desktop = !desktop.empty() && desktop.front() != k_all_desktops && current && desktop.front() != *current;
        w.maximized = holds(states, atoms[a_max_vert]) && holds(states, atoms[a_max_horz]);
        w.skip_taskbar = holds(states, atoms[a_skip_taskbar]);
        w.normal_type = types.empty() || holds(types, atoms[a_type_normal]) || holds(types, atoms[a_type_dialog]);
        out = std::move(w);
    }
    std::free(geometry);
    std::free(origin);
    return out;
}

}  // namespace

FrameRect frame_from(std::int32_t client_x, std::int32_t client_y, std::uint32_t width, std::uint32_t height,
                     const std::vector<std::uint32_t>& extents) {
    std::int64_t left = 0, right = 0, top = 0, bottom = 0;
    if (extents.size() >= 4) {
        left = extents[0];
        right = extents[1];
        top = extents[2];
        bottom = extents[3];
    }
    FrameRect r;
    r.x = clamp32(std::int64_t{client_x} - left);
    r.y = clamp32(std::int64_t{client_y} - top);
    r.width = std::max(0, clamp32(left + right + std::int64_t{width}));
    r.height = std::max(0, clamp32(top + bottom + std::int64_t{height}));
    return r;
}

std::optional<FrameRect> window_frame_rect(const X11Connection& x, std::uint32_t window) {
    xcb_get_geometry_cookie_t gc = xcb_get_geometry(x.connection, window);
    xcb_translate_coordinates_cookie_t tc = xcb_translate_coordinates(x.connection, window, x.root, 0, 0);
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(x.connection, gc, nullptr);
    xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(x.connection, tc, nullptr);
    std::optional<FrameRect> out;
    if (geometry && origin)
        out = frame_from(origin->dst_x, origin->dst_y, geometry->width, geometry->height,
                         x11_get_property_u32s(x, window, "_NET_FRAME_EXTENTS"));
    std::free(geometry);
    std::free(origin);
    return out;
}

std::optional<X11Window> read_x11_window(const X11Connection& x, std::uint32_t window,
                                         std::optional<std::uint32_t> current_desktop) {
    const Atoms atoms = window_atoms(x);
    PendingWindow p = send_window_requests(x, window, atoms);
    return finish(x, p, atoms, current_desktop);
}

std::vector<X11Window> list_x11_windows(const X11Connection& x) {
    std::optional<PropertyReply> list = x11_get_property(x, x.root, "_NET_CLIENT_LIST_STACKING", k_client_list_units);
    if (!list) list = x11_get_property(x, x.root, "_NET_CLIENT_LIST", k_client_list_units);
    std::vector<std::uint32_t> ids;
    if (list && list->format == 32) {
        const std::size_t count = std::min<std::size_t>({list->value_len, list->value.size() / 4, k_client_list_units});
        ids.resize(count);
        if (count > 0) std::memcpy(ids.data(), list->value.data(), count * 4);
    }
    std::ranges::reverse(ids);
    const auto desktops = x11_get_property_u32s(x, x.root, "_NET_CURRENT_DESKTOP");
    const std::optional<std::uint32_t> current =
        desktops.empty() ? std::nullopt : std::optional<std::uint32_t>(desktops.front());
    const Atoms atoms = window_atoms(x);
    std::vector<PendingWindow> pending;
    pending.reserve(ids.size());
    for (std::uint32_t id : ids) pending.push_back(send_window_requests(x, id, atoms));
    std::vector<X11Window> out;
    out.reserve(ids.size());
    for (PendingWindow& p : pending)
        if (auto w = finish(x, p, atoms, current)) out.push_back(std::move(*w));
    return out;
}

std::vector<X11Window> list_x11_windows() {
    auto x = x11_connection();
    if (!x) return {};
    return list_x11_windows(**x);
}

}  // namespace brind::desktop
