#pragma once
// Commands answered by the application core itself, and the callback for a second start.

#include "commands/dispatcher.hpp"
#include "shell/shell.hpp"

#include <string>
#include <vector>

namespace brind::app {

void register_app_handlers(commands::Dispatcher& dispatcher);

// A later start of the program handed its arguments and working folder to this copy.
void second_copy_started(shell::App& app, std::vector<std::string> args, std::string cwd);

}  // namespace brind::app
