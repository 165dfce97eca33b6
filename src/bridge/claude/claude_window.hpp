#pragma once
// The window reporter: the one process-wide receiver of the context-window sizes the Claude
// Code driver learns, which tells the window as the event "bridge-window" with the payload
// {"model": model, "window": tokens}. The bridge set-up installs it once with the hook that
// sends an event to the main window; until then the sizes are dropped.

#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "bridge/base/protocol_driver.hpp"

namespace brind::bridge {

// Sends one event with its payload to the window.
using WindowEventHook = std::function<void(std::string_view event, const nlohmann::json& payload)>;

// Installs the reporter with `hook`; only the first call of the process takes effect (false
// for every later one, and for an empty hook).
bool install_window_reporter(WindowEventHook hook);
// Passes one ContextWindow output to the reporter; false when none is installed.
bool report_context_window(const ContextWindow& window);
// For tests only: forgets the installed reporter.
void reset_window_reporter_for_tests();

}  // namespace brind::bridge
