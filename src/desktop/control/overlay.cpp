#include "desktop/control/overlay.hpp"

#include "desktop/control/full_control.hpp"
#include "desktop/display/screen_capture.hpp"
#include "desktop/windows/screen_sources.hpp"
#include "shell/shell.hpp"
#include "tools/call/tool_context.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace brind::desktop {

std::atomic<bool> overlay_quiet{false};
std::atomic<std::uint64_t> overlay_quiet_acks{0};
std::atomic<std::uint64_t> agent_clicks{0};
std::atomic<bool> overlay_placed{false};

namespace {

// Each mutex guards only the value beside it and is held only to copy it in or out.
std::mutex g_click_mutex;
std::pair<double, double> g_last_click{0.0, 0.0};
std::mutex g_origin_mutex;
std::optional<std::pair<std::int32_t, std::int32_t>> g_origin;
std::mutex g_rect_mutex;
std::optional<ScreenRect> g_rect;
std::mutex g_stop_area_mutex;
std::optional<ScreenRect> g_stop_area;

nlohmann::ordered_json finite_or_null(double v) {
    return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

std::string overlay_label() { return std::string(k_overlay_label); }

Result<std::vector<MonitorInfo>> env_monitors(const DesktopEnv& env) {
    return env.monitors ? env.monitors() : list_monitors(env.app);
}

}  // namespace

void record_click(double x, double y) {
    {
        std::lock_guard lock(g_click_mutex);
        g_last_click = {x, y};
    }
    agent_clicks.fetch_add(1);
}

std::pair<double, double> last_recorded_click() {
    std::lock_guard lock(g_click_mutex);
    return g_last_click;
}

std::optional<std::pair<std::int32_t, std::int32_t>> overlay_origin() {
    std::lock_guard lock(g_origin_mutex);
    return g_origin;
}

nlohmann::ordered_json cu_cursor() {
    const auto [px, py] = cursor_position();
    const auto origin = overlay_origin();
    std::pair<double, double> click;
    {
        std::lock_guard lock(g_click_mutex);
        click = g_last_click;
    }
    double x = px, y = py, cx = click.first, cy = click.second;
    if (origin) {
        x -= origin->first, y -= origin->second;
        cx -= origin->first, cy -= origin->second;
    }
    nlohmann::ordered_json out;
    out["engaged"] = tools::computer_use_active.load();
    out["x"] = finite_or_null(x);
    out["y"] = finite_or_null(y);
    out["clicks"] = agent_clicks.load();
    out["clickX"] = finite_or_null(cx);
    out["clickY"] = finite_or_null(cy);
    out["quiet"] = overlay_quiet.load();
    return out;
}

nlohmann::ordered_json cu_screens(const DesktopEnv& env) {
    const auto origin = overlay_origin().value_or(std::pair<std::int32_t, std::int32_t>{0, 0});
    nlohmann::ordered_json screens = nlohmann::ordered_json::array();
    if (auto list = list_screens(env)) {
        for (const ScreenInfo& s : *list) {
            nlohmann::ordered_json entry;
            entry["label"] = s.label;
            entry["x"] = std::int64_t(s.x) - origin.first;
            entry["y"] = std::int64_t(s.y) - origin.second;
            entry["width"] = s.width;
            entry["height"] = s.height;
            entry["primary"] = s.primary;
            screens.push_back(std::move(entry));
        }
    }
    nlohmann::ordered_json out;
    out["screens"] = std::move(screens);
    out["unit"] = "physical";
    return out;
}

void cu_ready(const DesktopEnv& env) {
    overlay_page_ready = true;
    if (tools::computer_use_active.load()) hide_real_cursor(env.data_dir);
}

void cu_quiet() { overlay_quiet_acks.fetch_add(1); }

void cu_stop_area(const ScreenRect& area) {
    std::lock_guard lock(g_stop_area_mutex);
    if (area.width > 0 && area.height > 0)
        g_stop_area = area;
    else
        g_stop_area.reset();
}

std::optional<ScreenRect> overlay_stop_area() {
    std::lock_guard lock(g_stop_area_mutex);
    return g_stop_area;
}

bool overlay_window_exists(const DesktopEnv& env) { return env.app && env.app->window_exists(overlay_label()); }

void place_overlay_window(const DesktopEnv& env, const ScreenRect& rect) {
    if (env.app)
        (void)env.app->window_place(overlay_label(),
                                    shell::WindowBounds{rect.x, rect.y, static_cast<std::uint32_t>(std::max(1, rect.width)),
                                                        static_cast<std::uint32_t>(std::max(1, rect.height))});
    std::lock_guard lock(g_origin_mutex);
    g_origin = std::pair{rect.x, rect.y};
}

void set_overlay_window_shown(const DesktopEnv& env, bool shown) {
    overlay_placed = false;
    if (!overlay_window_exists(env)) return;
    if (shown) {
        place_overlay_window(env, all_screens_rect(env));
        (void)env.app->window_show(overlay_label());
    } else {
        (void)env.app->window_hide(overlay_label());
    }
}

ScreenRect compute_all_screens_rect(const DesktopEnv& env) {
    auto monitors = env_monitors(env);
    if (!monitors || monitors->empty()) return k_fallback_screens_rect;
    std::int32_t left = std::numeric_limits<std::int32_t>::max(), top = left;
    std::int32_t right = std::numeric_limits<std::int32_t>::min(), bottom = right;
    // 32-bit signed arithmetic, as the page's coordinates are; the sums wrap rather than trap.
    auto add = [](std::int32_t a, std::uint32_t b) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + b);
    };
    for (const MonitorInfo& m : *monitors) {
        left = std::min(left, m.x);
        top = std::min(top, m.y);
        right = std::max(right, add(m.x, m.width));
        bottom = std::max(bottom, add(m.y, m.height));
    }
    auto span = [](std::int32_t hi, std::int32_t lo) {
        const auto d = static_cast<std::int32_t>(static_cast<std::uint32_t>(hi) - static_cast<std::uint32_t>(lo));
        return d < 2 ? 1 : d;
    };
    return ScreenRect{left, top, span(right, left), span(bottom, top)};
}

ScreenRect all_screens_rect(const DesktopEnv& env) {
    {
        std::lock_guard lock(g_rect_mutex);
        if (g_rect) return *g_rect;
    }
    const ScreenRect rect = compute_all_screens_rect(env);
    store_screens_rect(rect);
    return rect;
}

void store_screens_rect(const ScreenRect& rect) {
    std::lock_guard lock(g_rect_mutex);
    g_rect = rect;
}

Result<std::vector<ScreenInfo>> list_screens(const DesktopEnv& env) {
    const std::vector<MonitorInfo> monitors = TRY(env_monitors(env));
    if (monitors.empty()) return fail(std::string(k_no_screens_text));
    std::vector<ScreenInfo> out;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const MonitorInfo& m = monitors[i];
        out.push_back(ScreenInfo{m.id, screen_label(i, m), static_cast<std::uint32_t>(i + 1), m.scale, m.x, m.y,
                                 m.width, m.height, m.primary});
    }
    return out;
}

namespace detail {
void reset_overlay_for_tests() {
    overlay_quiet = false;
    overlay_placed = false;
    overlay_page_ready = false;
    {
        std::lock_guard lock(g_click_mutex);
        g_last_click = {0.0, 0.0};
    }
    {
        std::lock_guard lock(g_origin_mutex);
        g_origin.reset();
    }
    {
        std::lock_guard lock(g_stop_area_mutex);
        g_stop_area.reset();
    }
    std::lock_guard lock(g_rect_mutex);
    g_rect.reset();
}
}  // namespace detail

}  // namespace brind::desktop
