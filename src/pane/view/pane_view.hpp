#pragma once
// The browser pane's web view: a child view "pane-browser" over the interface of window "main",
// with a profile of its own, the pane's page scripts and one rule for every address it loads.
// Every function here blocks for the main thread at times: never call them on it.

#include "pane/view/pane_state.hpp"
#include "platform/result.hpp"
#include "platform/url.hpp"
#include "shell/child_view.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace brind::pane {

inline constexpr std::string_view k_web_pages_only_text =
    "the browser pane opens web pages only (http or https); project files open through the preview address";
inline constexpr std::string_view k_bad_address_prefix = "that is not an address a browser can open: ";

// How long a new pane waits for the main thread to hand its view over before the Escape
// watcher is started.
inline constexpr std::chrono::milliseconds k_pane_ready_wait{5000};

// Whether the pane may load `uri`: web pages and the documents a page makes itself (http,
// https, about:, data:, blob:). Never the program's own schemes, local files or javascript:.
bool pane_may_load(std::string_view uri);

// `text` trimmed and parsed as an absolute address the pane may load; the parser's fault
// ("that is not an address a browser can open: ...") comes before k_web_pages_only_text.
Result<url::Url> pane_address(std::string_view text);

// Rounded half away from zero; x and y in 0 .. INT32_MAX (NaN: 0), width and height in 1 ..
// INT32_MAX (NaN: 1).
shell::ChildRect pane_rect(double x, double y, double width, double height);

// Creates the pane at the rectangle and loads `url`, or moves, shows and renavigates the one
// that exists.
Result<void> open_pane_browser(const PaneEnv& env, std::string_view url, double x, double y, double width,
                               double height);
// Clears `shown`, `design` and `file_chooser_armed` and closes the pane when it exists.
void close_pane_browser(const PaneEnv& env);
Result<void> place_pane_at_bounds(const PaneEnv& env, double x, double y, double width, double height);
bool pane_exists(const PaneEnv& env);
// Starts the "input-watch" thread running env.run_input_watch unless one runs already; a
// body that returned lets the next call start it again. Nothing starts while it is empty.
void start_input_watch(const PaneEnv& env);

// The profile folder of new panes: "pane-browser", or "pane-browser-safe" in safe mode.
std::filesystem::path pane_profile_dir(const std::filesystem::path& data_dir);

}  // namespace brind::pane
