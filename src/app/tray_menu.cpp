#include "app/tray_menu.hpp"

#include "app/handover.hpp"
#include "app/main_window.hpp"
#include "app/startup_log.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "ui/app_config.hpp"

#include <functional>
#include <memory>
#include <utility>

namespace brind::app {

Result<void> build_tray(shell::App& app) {
    if (app.config().icon_name.empty()) return {};
    shell::App* a = &app;
    std::vector<shell::App::TrayItem> items;
    for (std::string_view id : {k_tray_open_id, k_tray_quit_id}) {
        items.push_back({std::string(id), std::string(id == k_tray_open_id ? k_tray_open_text : k_tray_quit_text),
                         [a, id = std::string(id)] { on_tray_menu_event(*a, id); }});
    }
    return app.create_tray(std::string(k_tray_tooltip), std::move(items));
}

void on_tray_menu_event(shell::App& app, std::string_view item_id) {
    if (item_id == k_tray_open_id) {
        show_main_window(app);
    } else if (item_id == k_tray_quit_id) {
        app.exit(0);
    }
}

void on_tray_icon_event(shell::App& app, const TrayIconEvent& event) {
    if (event.kind == TrayIconEvent::Kind::click && event.button == TrayIconEvent::Button::left &&
        event.state == TrayIconEvent::State::up)
        show_main_window(app);
}

namespace {

// Runs `task` on the main thread once `wait` has passed on the process clock, unless the
// application is gone by then. The waiting thread touches nothing but the clock.
bool after(shell::App& app, std::chrono::milliseconds wait, std::string name, std::function<void(shell::App&)> task) {
    return runtime::spawn_thread(std::move(name), [handle = shell::AppHandle(app), wait, task = std::move(task)] {
        runtime::clock().sleep_for(wait, nullptr);
        handle.post(task);
    });
}

void show_if_hidden(shell::App& app) {
    const std::string label = ui::k_main_window;
    if (!app.window_exists(label)) return;
    if (app.window_visible(label) == std::optional<bool>(true)) return;
    app.window_show(label);
}

}  // namespace

void check_main_window_late(shell::App& app, bool started_in_tray) {
    if (!started_in_tray) return show_if_hidden(app);
    // Main thread only, like both of the tasks that may decide.
    auto decided = std::make_shared<bool>(false);
    auto decide = [decided](shell::App& a, bool tray_shown) {
        if (std::exchange(*decided, true)) return;
        if (!tray_shown) show_if_hidden(a);
    };
    shell::AppHandle handle(app);
    app.tray_shown([handle, decide](bool shown) { handle.post([decide, shown](shell::App& a) { decide(a, shown); }); });
    if (!after(app, k_tray_question_limit, "late-window-tray", [decide](shell::App& a) { decide(a, false); })) {
        startup_log("late window check: no thread for the tray question's time limit");
    }
}

void start_show_main_window_later(shell::App& app, const StartValues& start,
                                  const std::optional<std::filesystem::path>& data_dir) {
    if (!after(app, k_late_window_check, "late-window", [start, data_dir](shell::App& a) {
            check_main_window_late(a, started_in_tray_flag(start, data_dir));
        }))
        startup_log("late window check: failed to spawn thread");
}

}  // namespace brind::app
