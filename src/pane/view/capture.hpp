#pragma once
// Scripts and pictures of the program's web views with a deadline: the WebKit work runs on the
// main thread, the caller (a worker thread, never the main one) waits for its one answer at most
// the limit, and an answer that comes later is dropped without touching anything of the caller.

#include "pane/view/pane_state.hpp"
#include "platform/images.hpp"
#include "platform/result.hpp"
#include "shell/child_view.hpp"

#include <string>
#include <string_view>

namespace brind::pane {

inline constexpr std::string_view k_page_late_text = "the page did not answer in time";
inline constexpr std::string_view k_picture_late_text = "the window did not return a picture in time";
inline constexpr std::string_view k_pane_not_open_text = "the browser pane is not open";
// The limit of a pane picture.
inline constexpr int k_pane_picture_seconds = 20;

// The script's outcome (its value, or the page's error text as a thrown outcome), or an error:
// k_page_late_text, or why the view could not run it.
Result<shell::ScriptOutcome> evaluate_with_timeout(shell::App& app, const std::string& label, std::string script,
                                                   shell::ScriptWorld world, bool await_promise, int seconds);

// "data:image/png;base64," + the PNG (8-bit RGBA) of what the view shows.
Result<std::string> capture_webview_png(shell::App& app, const std::string& label, int seconds);

// The pane's picture, with the agent cursor overlay blinked out of it while it shows.
Result<std::string> capture_pane_picture(const PaneEnv& env);

// The picture of a data URL (or of bare Base64 text) as RGBA pixels.
Result<images::RgbaImage> decode_captured_image(std::string_view data_url);

// PNG pixels from a snapshot: "the picture's size did not match its pixels" when the buffer is
// short of width x 4 x height bytes.
Result<std::string> png_data_url(const shell::SnapshotPixels& pixels);

}  // namespace brind::pane
