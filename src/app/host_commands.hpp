#pragma once
// Commands that let the page reach the desktop it runs on: open a web link, a short name
// for this computer, a line in the start-up log, whether this copy started in the tray and
// whether there is a tray at all.

#include "app/handover.hpp"  // second_copy_started, for the shell's single-instance callback
#include "commands/dispatcher.hpp"
#include "platform/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace brind::app {

// The registrar tag of this module's commands.
inline constexpr std::string_view k_module = "app";

// Attaches every command this module answers: the host commands below, the notes between
// copies (handover), the watchdogs' commands and the updater's.
void register_app_commands(commands::Dispatcher& dispatcher);

// plugin:updater|check and plugin:updater|install.
void register_updater_handlers(commands::Dispatcher& dispatcher);

// open_external, computer_name, debug_log, started_in_tray, tray_available. The last two
// answer once the tray knows whether a host shows its icon: without a shown tray,
// started_in_tray answers false so that the page shows the window.
void register_app_handlers(commands::Dispatcher& dispatcher);

// Hands a trimmed http(s) link to the desktop's opener (xdg-open unless `opener` names
// another program) as its only argument, without a shell and without waiting for it (it
// is reaped in the background). Fails with "only http(s) links can be opened", or with the
// operating system's text when the opener cannot be started.
Result<void> open_url_in_browser(std::string_view link, const std::string& opener = "xdg-open");

// The short name of this computer from the contents of /etc/hostname (nothing when it
// could not be read) and the COMPUTERNAME and HOSTNAME variables (nothing when unset or
// not valid UTF-8): ASCII letters, digits, "-" and "_" only, at most 40 of them.
std::string computer_name_from(const std::optional<std::string>& hostname_file,
                               const std::optional<std::string>& computername_var,
                               const std::optional<std::string>& hostname_var);
std::string computer_name();

// The page's line for the start-up log, written to standard output while BRIND_STARTUP_LOG
// is present, on the start-up log's clock.
void debug_log(std::string_view message);

}  // namespace brind::app
