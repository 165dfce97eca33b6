#pragma once
// What keeps the back end, the interface and the user in step with the pane's page: the
// navigation watch, the takeover check of the agent's input, the agent cursor overlay and the
// release of file-chooser interception.

#include "pane/view/pane_state.hpp"
#include "platform/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brind::pane {

inline constexpr std::string_view k_takeover_text =
    "the user pressed Escape in the browser pane and took it over, so that action was not sent. Tell them what "
    "you were about to do and wait for their go-ahead - they can hand the page back by pressing Resume in the "
    "pane or sending you a message";

// Main thread, for every address the pane goes to: records it as the placement's url (while a
// placement exists) and sends "pane-browser-nav" with it in normalised form.
void on_pane_navigation(shell::App& app, const std::string& uri);

// Runs the drive script with `args` ({mouse}, {key} or {text}) and handles the user's Escape:
// the empty object when the input was sent, k_takeover_text when the user took the pane over.
Result<nlohmann::json> report_pane_takeover(const PaneEnv& env, nlohmann::json args, int seconds);

// Shows (only while the pane is shown) or hides the agent cursor overlay.
Result<void> set_pane_cursor_overlay(const PaneEnv& env, bool show);
// Shows the agent cursor, moved to `point` when given and with the click ring when `click`.
Result<void> show_pane_cursor(const PaneEnv& env, std::optional<std::pair<double, double>> point, bool click);
// "x, y", each in its shortest exact decimal form without exponent.
std::string cursor_point_text(double x, double y);

// Turns file-chooser interception off when it is on; errors are dropped.
void release_file_chooser(const PaneEnv& env);
// The same on a thread of its own.
void release_file_chooser_later(const PaneEnv& env);

}  // namespace brind::pane
