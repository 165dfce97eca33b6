#include "app/host_commands.hpp"

#include "app/process_values.hpp"
#include "app/startup_log.hpp"
#include "ui/app_config.hpp"

#include <nlohmann/json.hpp>

namespace brind::app {

void register_app_handlers(commands::Dispatcher& dispatcher) {
    dispatcher.set_handler("started_in_tray",
                           [](const commands::CommandContext&, const commands::Args&) -> Result<nlohmann::ordered_json> {
                               return nlohmann::json(handoff_tray());
                           });
}

void second_copy_started(shell::App& app, std::vector<std::string>, std::string) {
    startup_log("second copy: show the window");
    app.window_unminimize(ui::k_main_window);
    app.window_show(ui::k_main_window);
    app.window_focus(ui::k_main_window);
}

}  // namespace brind::app
