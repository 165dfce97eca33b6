// Bringing window "main" forward: centred first when its title strip lies off every monitor.
#include "app/main_window.hpp"

#include "app/tray_menu.hpp"
#include "ui/app_config.hpp"

#include <cstdint>

namespace brind::app {

bool title_band_on_a_monitor(const shell::WindowBounds& w, const std::vector<shell::Monitor>& monitors) {
    // 64-bit sums: a window far off to one side must not wrap around into view.
    const std::int64_t x = w.x, y = w.y, right = x + static_cast<std::int64_t>(w.width);
    for (const shell::Monitor& m : monitors) {
        const std::int64_t mx = m.x, my = m.y;
        if (mx < right && x < mx + m.width && my < y + k_title_band_px && y < my + m.height) return true;
    }
    return false;
}

void show_main_window(shell::App& app) {
    const std::string label = ui::k_main_window;
    if (!app.window_exists(label)) return;
    auto bounds = app.window_outer_bounds(label);
    auto monitors = app.monitors();
    // An empty list is no answer: there is nothing to centre on.
    if (bounds && !monitors.empty() && !title_band_on_a_monitor(*bounds, monitors)) app.window_center(label);
    app.window_show(label);
    app.window_unminimize(label);
    app.window_focus(label);
}

}  // namespace brind::app
