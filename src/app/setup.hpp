#pragma once
// The setup sequence that runs once inside the shell's ready event, the run-event handler
// with the exit steps, and the page-load handler.

#include "commands/services.hpp"
#include "platform/result.hpp"
#include "shell/shell.hpp"

#include <filesystem>
#include <string>

namespace brind::app {

// Runs the sequence and fills in `services` (the application, the data folder, the state and
// the event emitter) before any command is served.
Result<void> run_setup(shell::App& app, commands::Services& services);
void handle_run_event(shell::App& app, const commands::Services& services, shell::RunEvent event);
void on_page_load(shell::App& app, const commands::Services& services, const std::string& label,
                  const std::string& uri, bool finished);

// The exit steps: put the desktop back and end every child the program started.
void run_exit_steps(shell::App& app, const commands::Services& services);

}  // namespace brind::app
