#pragma once
// The setup sequence that runs once inside the shell's ready event, the run-event handler
// and the page-load handler.

#include "platform/result.hpp"
#include "shell/shell.hpp"

#include <string>

namespace brind::app {

Result<void> run_setup(shell::App& app);
void handle_run_event(shell::App& app, shell::RunEvent event);
void on_page_load(shell::App& app, const std::string& label, const std::string& uri, bool finished);

}  // namespace brind::app
