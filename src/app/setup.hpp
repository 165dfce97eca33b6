#pragma once
// The setup sequence that runs once inside the shell's ready event, the run-event handler
// with the exit steps, and the page-load handler.

#include "platform/result.hpp"
#include "shell/shell.hpp"

#include <filesystem>
#include <string>

namespace brind::app {

// The application handle, set once by the first setup; null before.
shell::App* app_handle();

Result<void> run_setup(shell::App& app);
void handle_run_event(shell::App& app, shell::RunEvent event);
void on_page_load(shell::App& app, const std::string& label, const std::string& uri, bool finished);

// The exit steps: put the desktop back and end every child the program started.
void run_exit_steps(shell::App& app);

}  // namespace brind::app
