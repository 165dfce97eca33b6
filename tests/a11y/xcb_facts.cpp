#include "a11y/xcb_facts.hpp"

#include "platform/text.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace a11y_test {

namespace {

using brind::a11y::DeskPoint;
using brind::a11y::DeskRect;

struct Display {
    std::mutex mutex;
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;
    std::map<std::string, xcb_atom_t> atoms;

    Display() {
        conn = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(conn)) return;
        root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    }
    bool ok() const { return conn && !xcb_connection_has_error(conn) && root; }

    xcb_atom_t atom(const std::string& name) {
        auto it = atoms.find(name);
        if (it != atoms.end()) return it->second;
        auto* r = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, name.size(), name.c_str()), nullptr);
        xcb_atom_t a = r ? r->atom : 0;
        free(r);
        atoms[name] = a;
        return a;
    }

    // The property's values: bytes for format 8, 32-bit words for format 32.
    bool property(xcb_window_t w, const std::string& name, std::uint8_t& format, std::string& bytes) {
        xcb_atom_t a = atom(name);
        if (!a) return false;
        auto* r = xcb_get_property_reply(conn, xcb_get_property(conn, 0, w, a, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
                                         nullptr);
        if (!r) return false;
        bool found = r->type != XCB_NONE;
        format = r->format;
        bytes.assign(static_cast<const char*>(xcb_get_property_value(r)),
                     static_cast<std::size_t>(xcb_get_property_value_length(r)));
        free(r);
        return found;
    }

    std::vector<std::uint32_t> words(xcb_window_t w, const std::string& name) {
        std::uint8_t f = 0;
        std::string b;
        std::vector<std::uint32_t> out;
        if (!property(w, name, f, b) || f != 32) return out;
        out.resize(b.size() / 4);
        if (!out.empty()) std::memcpy(out.data(), b.data(), out.size() * 4);
        return out;
    }

    std::string text(xcb_window_t w, const std::string& name) {
        std::uint8_t f = 0;
        std::string b;
        if (!property(w, name, f, b) || f != 8) return {};
        return std::string(brind::text::trim(brind::text::lossy_utf8(b)));
    }

    std::optional<DeskPoint> origin(xcb_window_t w) {
        auto* r = xcb_translate_coordinates_reply(conn, xcb_translate_coordinates(conn, w, root, 0, 0), nullptr);
        if (!r) return std::nullopt;
        DeskPoint p{r->dst_x, r->dst_y};
        free(r);
        return p;
    }

    std::optional<DeskRect> frame(xcb_window_t w) {
        auto* g = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, w), nullptr);
        if (!g) return std::nullopt;
        DeskRect rect{0, 0, g->width, g->height};
        free(g);
        auto o = origin(w);
        if (!o) return std::nullopt;
        rect.x = o->x;
        rect.y = o->y;
        auto e = words(w, "_NET_FRAME_EXTENTS");
        if (e.size() >= 4) {
            rect.x -= static_cast<std::int32_t>(e[0]);
            rect.y -= static_cast<std::int32_t>(e[2]);
            rect.width = std::max<std::int32_t>(0, rect.width + static_cast<std::int32_t>(e[0] + e[1]));
            rect.height = std::max<std::int32_t>(0, rect.height + static_cast<std::int32_t>(e[2] + e[3]));
        }
        return rect;
    }
};

Display& display() {
    static Display* d = new Display;  // lives as long as the process: workers may still read it
    return *d;
}

bool stopped(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'T' || line[close + 2] == 't');
}

}  // namespace

brind::a11y::DesktopFacts xcb_desktop_facts(std::uint32_t own_pid) {
    brind::a11y::DesktopFacts f;
    f.own_pid = own_pid;
    f.window_origin = [](std::uint32_t w) -> std::optional<DeskPoint> {
        Display& d = display();
        std::lock_guard lock(d.mutex);
        if (!d.ok()) return std::nullopt;
        return d.origin(w);
    };
    f.window_frame = [](std::uint32_t w) -> std::optional<DeskRect> {
        Display& d = display();
        std::lock_guard lock(d.mutex);
        if (!d.ok()) return std::nullopt;
        return d.frame(w);
    };
    f.window_pid = [](std::uint32_t w) -> std::uint32_t {
        Display& d = display();
        std::lock_guard lock(d.mutex);
        if (!d.ok()) return 0;
        auto v = d.words(w, "_NET_WM_PID");
        return v.empty() ? 0 : v[0];
    };
    f.window_title = [](std::uint32_t w) -> std::string {
        Display& d = display();
        std::lock_guard lock(d.mutex);
        if (!d.ok()) return {};
        std::string t = d.text(w, "_NET_WM_NAME");
        return t.empty() ? d.text(w, "WM_NAME") : t;
    };
    f.window_at_point = [own_pid](double x, double y) -> std::optional<std::uint32_t> {
        Display& d = display();
        std::lock_guard lock(d.mutex);
        if (!d.ok()) return std::nullopt;
        auto list = d.words(d.root, "_NET_CLIENT_LIST_STACKING");
        if (list.empty()) list = d.words(d.root, "_NET_CLIENT_LIST");
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            auto state = d.words(*it, "_NET_WM_STATE");
            const xcb_atom_t hidden = d.atom("_NET_WM_STATE_HIDDEN");
            if (std::find(state.begin(), state.end(), hidden) != state.end()) continue;
            auto r = d.frame(*it);
            if (!r || r->width <= 0 || r->height <= 0) continue;
            if (x < r->x || y < r->y || x >= r->x + r->width || y >= r->y + r->height) continue;
            auto pid = d.words(*it, "_NET_WM_PID");
            if (!pid.empty() && pid[0] == own_pid) return std::nullopt;
            return *it;
        }
        return std::nullopt;
    };
    f.process_stopped = [](std::uint32_t pid) { return stopped(pid); };
    f.computer_use_engaged = [] { return true; };
    return f;
}

std::optional<std::uint32_t> window_of_process(std::uint32_t pid) {
    Display& d = display();
    std::lock_guard lock(d.mutex);
    if (!d.ok()) return std::nullopt;
    for (std::uint32_t w : d.words(d.root, "_NET_CLIENT_LIST")) {
        auto p = d.words(w, "_NET_WM_PID");
        if (!p.empty() && p[0] == pid) return w;
    }
    return std::nullopt;
}

}  // namespace a11y_test
