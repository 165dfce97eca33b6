#pragma once
// The one door into the pane's page, in the method names and parameter shapes of the DevTools
// protocol, carried out on WebKit: scripts run in the agent's world, input goes through the
// drive script, pictures come from snapshots. A page that stops answering twice in a row gets
// the pane recreated in safe mode.

#include "pane/view/pane_state.hpp"
#include "platform/images.hpp"
#include "platform/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brind::pane {

// What an agent action answers once its run is stopped.
inline constexpr std::string_view k_cancelled_text = "cancelled";
// The limit every caller passes but the design-area picture.
inline constexpr int k_pane_call_seconds = 15;
// The restart: how often and how long it looks for the old view to be gone, and how long the
// new page may settle before the call is tried again.
inline constexpr int k_old_pane_checks = 30;
inline constexpr std::chrono::milliseconds k_old_pane_check_every{100};
inline constexpr std::chrono::milliseconds k_restart_settle{1500};

inline constexpr std::string_view k_restart_failed = "; restarting the browser pane failed: ";
inline constexpr std::string_view k_restarted_suffix = ". (the browser pane was restarted in safe mode)";

// A parameter of our own to "Runtime.evaluate": true runs the expression in the page's own
// world, where the page's globals and the properties its framework puts on nodes are seen.
// Only scripts of ours that need that view use it; the agent's never do.
inline constexpr const char* k_page_world_param = "brindPageWorld";

// The method with the restart rule.
Result<nlohmann::json> pane_call(const PaneEnv& env, std::string_view method, const nlohmann::json& params,
                                 int seconds);
// The method set on WebKit.
Result<nlohmann::json> pane_webkit_call(const PaneEnv& env, std::string_view method, const nlohmann::json& params,
                                        int seconds);
// "Runtime.evaluate" of `script` (a promise awaited) with 15 seconds: its value, or the page's
// exception as the error.
Result<nlohmann::json> pane_evaluate(const PaneEnv& env, std::string_view script);
// The same in the page's own world (k_page_world_param).
Result<nlohmann::json> pane_evaluate_in_page(const PaneEnv& env, std::string_view script);
// The pane page's address in normalised form; nothing when there is no pane.
std::optional<std::string> pane_current_url(const PaneEnv& env);

// The part of `picture` a clip of the page asks for, as RGB pixels: the clip (page pixels,
// moved by the scroll offset) times `scale`, cut to the picture and at least one pixel wide and
// high.
using RgbImage = images::RgbImage;
RgbImage crop_picture(const images::RgbaImage& picture, double x, double y, double width, double height,
                      double scale);

}  // namespace brind::pane
