#pragma once
// Bringing the main window forward, from the tray, a second start or a show request.

#include "shell/shell.hpp"

namespace brind::app {

// Centres window "main" first when it lies off every monitor, then shows, unminimises and
// focuses it. Any thread.
void show_main_window(shell::App& app);

}  // namespace brind::app
