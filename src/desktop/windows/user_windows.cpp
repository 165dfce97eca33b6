#include "desktop/windows/user_windows.hpp"

#include "platform/clock.hpp"
#include "platform/desktop_session.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "shell/shell.hpp"

#include <nlohmann/json.hpp>
#include <xcb/xcb.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

namespace brind::desktop {
namespace {

bool is_own_frame(const X11Window& w) {
    return w.pid == own_pid() && w.title.find(k_own_frame_marker) != std::string::npos;
}

bool shows_on_screen(const X11Window& w) {
    return !w.hidden && !w.on_other_desktop && w.width > 0 && w.height > 0;
}

bool holds_point(const X11Window& w, std::int64_t px, std::int64_t py) {
    return w.x <= px && px < std::int64_t{w.x} + w.width && w.y <= py && py < std::int64_t{w.y} + w.height;
}

bool state_holds(const X11Connection& x, std::uint32_t window, std::string_view state) {
    const std::uint32_t atom = x11_atom(x, state);
    if (atom == 0) return false;
    for (std::uint32_t value : x11_get_property_u32s(x, window, "_NET_WM_STATE"))
        if (value == atom) return true;
    return false;
}

std::optional<std::string> read_text_file(const std::string& path) {
    auto read = files::read_file(path);
    if (!read) return std::nullopt;
    return std::move(*read);
}

UserWindow user_window_of(const X11Window& w, const std::optional<std::uint32_t>& active, bool covered) {
    UserWindow u;
    u.title = w.title;
    u.app_name = window_app_name(w.window, w.pid);
    u.window_id = w.window;
    u.own = w.pid == own_pid();
    u.left = w.x;
    u.top = w.y;
    u.width = w.width;
    u.height = w.height;
    u.minimized = w.hidden || w.on_other_desktop;
    u.maximized = w.maximized;
    u.active = active && *active == w.window;
    u.covered = covered;
    return u;
}

}  // namespace

std::string no_match_text(std::string_view name) {
    return "no open window matches \"" + std::string(name) +
           "\". Call desktop_windows to see what is open, or desktop_launch to start it.";
}

std::string no_visible_area_text(std::string_view title) {
    return "\"" + std::string(title) + "\" has no visible area on screen to photograph";
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::uint32_t> active_window_id(const X11Connection& x) {
    auto reply = x11_get_property(x, x.root, "_NET_ACTIVE_WINDOW", 1);
    const auto values = property_u32s(reply);
    if (values.empty() || values.front() == 0) return std::nullopt;
    return values.front();
}

std::vector<UserWindow> list_user_windows() {
    auto connection = x11_connection();
    if (!connection) return {};
    const X11Connection& x = **connection;
    const auto active = active_window_id(x);
    const std::vector<X11Window> all = list_x11_windows(x);
    std::vector<UserWindow> out;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const X11Window& w = all[i];
        if (w.title.empty() || !w.normal_type || w.skip_taskbar || w.width == 0 || w.height == 0 || is_own_frame(w))
            continue;
        const std::int64_t cx = std::int64_t{w.x} + w.width / 2, cy = std::int64_t{w.y} + w.height / 2;
        bool covered = false;
        for (std::size_t j = 0; j < i && !covered; ++j)
            covered = shows_on_screen(all[j]) && all[j].pid != own_pid() && holds_point(all[j], cx, cy);
        out.push_back(user_window_of(w, active, covered));
    }
    return out;
}

int window_name_score(const UserWindow& window, std::string_view name) {
    if (name.empty()) return 0;
    const std::string title = text::ascii_lower(window.title), app = text::ascii_lower(window.app_name);
    int score = 0;
    if (title == name) score = 100;
    else if (app == name) score = 90;
    else if (title.starts_with(name)) score = 80;
    else if (app.starts_with(name)) score = 75;
    else if (title.find(name) != std::string::npos) score = 60;
    else if (app.find(name) != std::string::npos) score = 50;
    else return 0;
    if (window.active) score += 10;
    if (window.minimized) score -= 15;
    return score;
}

std::optional<UserWindow> find_window_by_name(const std::vector<UserWindow>& windows, std::string_view name) {
    const std::string wanted = text::ascii_lower(text::trim(name));
    if (wanted.empty()) return std::nullopt;
    const UserWindow* best = nullptr;
    int best_score = 0;
    for (const UserWindow& w : windows) {
        const int score = window_name_score(w, wanted);
        if (score > 0 && (!best || score > best_score)) {
            best = &w;
            best_score = score;
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

std::optional<UserWindow> window_record_by_id(std::uint32_t window) {
    for (UserWindow& w : list_user_windows())
        if (w.window_id == window) return std::move(w);
    return std::nullopt;
}

bool window_not_responding(std::uint32_t window) {
    auto connection = x11_connection();
    if (!connection) return false;
    const auto pid = x11_get_property_u32s(**connection, window, "_NET_WM_PID");
    return !pid.empty() && process_not_responding(pid.front());
}

bool process_not_responding(std::uint32_t pid) {
    if (pid == 0) return false;
    const auto stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) return false;
    for (std::size_t i = close + 1; i < stat->size(); ++i) {
        const char c = (*stat)[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        return c == 'T' || c == 't' || c == 'Z';
    }
    return false;
}

Result<void> send_root_client_message(std::uint32_t window, std::string_view message_type,
                                      const std::array<std::uint32_t, 5>& data) {
    const X11Connection& x = *TRY(x11_connection());
    xcb_client_message_event_t event;
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.sequence = 0;
    event.window = window;
    event.type = x11_atom(x, message_type);
    for (std::size_t i = 0; i < data.size(); ++i) event.data.data32[i] = data[i];
    const xcb_void_cookie_t cookie =
        xcb_send_event_checked(x.connection, 0, x.root,
                               XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                               reinterpret_cast<const char*>(&event));
    return x11_check(x, cookie.sequence);
}

Result<void> request_window_activation(std::uint32_t window) {
    const X11Connection& x = *TRY(x11_connection());
    const std::uint32_t current = active_window_id(x).value_or(0);
    return send_root_client_message(window, "_NET_ACTIVE_WINDOW", {2, 0, current, 0, 0});
}

void restore_hidden_window(std::uint32_t window) {
    if (window_not_responding(window)) return;
    auto connection = x11_connection();
    if (!connection) return;
    const X11Connection& x = **connection;
    if (!state_holds(x, window, "_NET_WM_STATE_HIDDEN")) return;
    const runtime::Clock& clock = runtime::clock();
    const auto deadline = clock.mono() + k_unhide_wait;
    (void)request_window_activation(window);
    while (state_holds(x, window, "_NET_WM_STATE_HIDDEN") && clock.mono() < deadline)
        clock.sleep_for(k_property_poll, nullptr);
}

std::string window_app_name(std::uint32_t window, std::uint32_t pid) {
    if (pid != 0) {
        const std::string proc = "/proc/" + std::to_string(pid);
        std::error_code ec;
        const std::filesystem::path exe = std::filesystem::read_symlink(proc + "/exe", ec);
        if (!ec) {
            const std::string name = exe.filename().string();
            if (!name.empty() && name != "." && name != ".." && text::is_valid_utf8(name)) return name;
        }
        if (auto comm = read_text_file(proc + "/comm")) return std::string(text::trim(*comm));
    }
    auto connection = x11_connection();
    if (!connection) return {};
    const std::string wm_class = x11_get_string_property(**connection, window, "WM_CLASS");
    std::string last;
    std::size_t start = 0;
    while (start <= wm_class.size()) {
        std::size_t end = wm_class.find('\0', start);
        if (end == std::string::npos) end = wm_class.size();
        if (end > start) last = wm_class.substr(start, end - start);
        start = end + 1;
    }
    return last;
}

std::optional<ActiveWindowInfo> active_window_info() {
    auto connection = x11_connection();
    if (!connection) return std::nullopt;
    const X11Connection& x = **connection;
    const auto active = active_window_id(x);
    if (!active) return std::nullopt;
    ActiveWindowInfo info;
    info.window_id = *active;
    info.title = x11_get_string_property(x, *active, "_NET_WM_NAME");
    if (info.title.empty()) info.title = x11_get_string_property(x, *active, "WM_NAME");
    const auto pid = x11_get_property_u32s(x, *active, "_NET_WM_PID");
    info.app_name = window_app_name(*active, pid.empty() ? 0 : pid.front());
    if (info.title.empty() && info.app_name.empty()) return std::nullopt;
    return info;
}

namespace {

// The process and title of a top-level window of the server: its own, else those of the first
// window inside it that has a process id (a window manager's frame holds its client).
void name_server_window(const X11Connection& x, X11Window& w) {
    std::uint32_t named = w.window;
    auto pid = x11_get_property_u32s(x, named, "_NET_WM_PID");
    if (pid.empty()) {
        auto* tree = xcb_query_tree_reply(x.connection, xcb_query_tree(x.connection, w.window), nullptr);
        const int count = tree ? xcb_query_tree_children_length(tree) : 0;
        const xcb_window_t* children = tree ? xcb_query_tree_children(tree) : nullptr;
        for (int i = count; i-- > 0 && pid.empty();) {
            pid = x11_get_property_u32s(x, children[i], "_NET_WM_PID");
            if (!pid.empty()) named = children[i];
        }
        std::free(tree);
    }
    w.pid = pid.empty() ? 0 : pid.front();
    w.title = x11_get_string_property(x, named, "_NET_WM_NAME");
    if (w.title.empty()) w.title = x11_get_string_property(x, named, "WM_NAME");
}

// What the X server itself shows at a point that no listed window holds: its topmost viewable
// top-level window there. Menus and popups (override-redirect) are never listed by a window
// manager, and without an EWMH window manager nothing is. Our computer-use frame is looked
// through.
std::optional<X11Window> server_window_at_point(const X11Connection& x, double px, double py) {
    xcb_connection_t* c = x.connection;
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, x.root), nullptr);
    if (!tree) return std::nullopt;
    const int count = xcb_query_tree_children_length(tree);
    const xcb_window_t* children = xcb_query_tree_children(tree);
    std::vector<xcb_get_window_attributes_cookie_t> attributes;
    std::vector<xcb_get_geometry_cookie_t> geometries;
    for (int i = 0; i < count; ++i) {
        attributes.push_back(xcb_get_window_attributes(c, children[i]));
        geometries.push_back(xcb_get_geometry(c, children[i]));
    }
    std::optional<X11Window> found;
    // Children come bottom first: the topmost that holds the point answers.
    for (int i = count; i-- > 0;) {
        auto* a = xcb_get_window_attributes_reply(c, attributes[i], nullptr);
        auto* g = xcb_get_geometry_reply(c, geometries[i], nullptr);
        const bool shown = a && g && a->map_state == XCB_MAP_STATE_VIEWABLE && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
        X11Window w;
        if (shown) {
            w.window = children[i];
            w.x = g->x;
            w.y = g->y;
            w.width = g->width + 2 * g->border_width;
            w.height = g->height + 2 * g->border_width;
        }
        std::free(a);
        std::free(g);
        if (found || !shown || !holds_point(w, std::int64_t(std::floor(px)), std::int64_t(std::floor(py)))) continue;
        name_server_window(x, w);
        if (!is_own_frame(w)) found = std::move(w);
    }
    std::free(tree);
    return found;
}

}  // namespace

std::optional<X11Window> top_window_at_point(double px, double py) {
    for (X11Window& w : list_x11_windows()) {
        if (!shows_on_screen(w) || is_own_frame(w)) continue;
        if (w.x <= px && w.y <= py && px < double(w.x) + w.width && py < double(w.y) + w.height) return std::move(w);
    }
    auto connection = x11_connection();
    if (!connection) return std::nullopt;
    return server_window_at_point(**connection, px, py);
}

std::optional<std::uint32_t> window_at_point(double x, double y) {
    if (!x11_connection()) return std::nullopt;
    auto top = top_window_at_point(x, y);
    if (!top || top->pid == own_pid()) return std::nullopt;
    return top->window;
}

bool point_on_own_x11_window(double x, double y) {
    if (!x11_connection()) return false;
    auto top = top_window_at_point(x, y);
    return top && top->pid == own_pid();
}

bool own_window_showing(shell::App* app, bool focused_only) {
    if (!desktop_session::is_wayland_session()) return false;
    if (!app) return true;
    for (const std::string& label : app->window_labels()) {
        if (label == k_overlay_label) continue;
        if (app->window_visible(label) == std::optional<bool>(false)) continue;
        if (app->window_minimized(label) == std::optional<bool>(true)) continue;
        if (focused_only && app->window_focused(label) == std::optional<bool>(false)) continue;
        return true;
    }
    return false;
}

std::optional<std::string> json_arg_text(const nlohmann::json& args, std::string_view key) {
    if (!args.is_object()) return std::nullopt;
    auto found = args.find(key);
    if (found == args.end() || !found->is_string()) return std::nullopt;
    std::string_view trimmed = text::trim(found->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace brind::desktop
