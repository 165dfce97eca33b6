#include "app/setup.hpp"

#include "app/startup_log.hpp"

namespace brind::app {

Result<void> run_setup(shell::App&) {
    startup_log("setup: begin");
    startup_log("setup: done");
    return {};
}

void handle_run_event(shell::App&, shell::RunEvent event) {
    switch (event) {
        case shell::RunEvent::Ready:
            startup_log("run: ready");
            break;
        case shell::RunEvent::ExitRequested:
            break;
        case shell::RunEvent::Exit:
            startup_log("run: exit");
            break;
    }
}

void on_page_load(shell::App&, const std::string& label, const std::string&, bool finished) {
    if (finished) startup_log("page: " + label + " loaded");
}

}  // namespace brind::app
