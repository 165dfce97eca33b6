#include "ui/app_config.hpp"

#include "state/paths.hpp"

namespace brind::ui {

#ifndef BRIND_VERSION
#define BRIND_VERSION "0.1.0"
#endif

const std::string& app_identifier() { return state::app_identifier(); }

shell::AppConfig build_app_context() {
    shell::AppConfig config;
    config.identifier = app_identifier();
    config.product_name = "Brindlemarsh";
    config.version = BRIND_VERSION;
    config.csp = shell::default_csp();
    // A themed icon every GTK desktop has, until the program ships its own.
    config.icon_name = "applications-development";

    shell::WindowConfig main;
    main.label = k_main_window;
    main.title = "Brindlemarsh";
    main.url = "index.html";
    main.width = 1280;
    main.height = 820;
    main.min_width = 720;
    main.min_height = 480;
    main.visible = false;  // the page shows it once its start-up code has run
    config.windows.push_back(std::move(main));
    return config;
}

}  // namespace brind::ui
