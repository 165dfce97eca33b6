#pragma once
// The commands this module answers itself: projects, folders, choosers and templates, and
// the window, process, notification and start-at-login commands of the shell, which sits
// below the dispatcher and so has its handlers attached from here.

#include <string_view>

namespace brind::commands {

class Dispatcher;

// The registrar tags of the two groups.
inline constexpr std::string_view k_module = "commands";
inline constexpr std::string_view k_shell_module = "shell";

// Attaches the project, folder, chooser and template commands.
void register_commands_commands(Dispatcher& dispatcher);

// Attaches the shell's "plugin:window|...", "plugin:process|...", "plugin:notification|..."
// and "plugin:autostart|..." commands; they act on the services' application.
void register_shell_commands(Dispatcher& dispatcher);

}  // namespace brind::commands
