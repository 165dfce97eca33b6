#include "app/tray_menu.hpp"

#include "app/handover.hpp"
#include "app/main_window.hpp"
#include "app/startup_log.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "ui/app_config.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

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

// From a thread other than the main one; no answer in time counts as no tray.
bool tray_shown_within(shell::App& app, std::chrono::milliseconds limit) {
    struct Answer {
        runtime::CancelFlag done;
        std::atomic<bool> shown{false};
    };
    auto answer = std::make_shared<Answer>();
    app.tray_shown([answer](bool shown) {
        answer->shown.store(shown);
        answer->done.raise();
    });
    runtime::clock().sleep_for(limit, &answer->done);
    return answer->done.raised() && answer->shown.load();
}

}  // namespace

void show_main_window_later(shell::App& app, const StartValues& start) {
    runtime::clock().sleep_for(k_late_window_check, nullptr);
    if (started_in_tray_flag(start) && tray_shown_within(app, k_tray_question_limit)) return;
    const std::string label = ui::k_main_window;
    if (!app.window_exists(label)) return;
    if (app.window_visible(label) == std::optional<bool>(true)) return;
    app.window_show(label);
}

void start_show_main_window_later(shell::App& app, const StartValues& start) {
    shell::App* a = &app;
    if (!runtime::spawn_thread("late-window", [a, start] { show_main_window_later(*a, start); }))
        startup_log("late window check: failed to spawn thread");
}

}  // namespace brind::app
