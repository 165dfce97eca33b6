#pragma once
// Design mode: a picker in the pane's page that outlines the element under the pointer, names
// it, and hands over what the user picked (one click, or Shift+clicks gathered and then one of
// them clicked) as snapshots with a selector, text, markup, source place and position. It runs
// in the page's own world, since the source place comes from the properties a framework's
// development build puts on the nodes.

#include "pane/view/pane_state.hpp"
#include "platform/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace brind::pane {

inline constexpr std::string_view k_pane_not_showing_text = "the browser pane is not showing";
inline constexpr std::string_view k_empty_screenshot_text = "the browser pane returned an empty screenshot";
// The limit of the picture of a picked area.
inline constexpr int k_design_shot_seconds = 20;
// The margin around a picked area's picture, in page pixels on every side.
inline constexpr double k_design_shot_margin = 10;

// The page script: {on: false} ends the mode, {hide: true} and {restore: true} take the overlay
// out of a picture and bring it back, anything else builds and arms it.
const std::string& design_script();

// Records the mode and turns it on or off in the page; nothing when there is no pane.
Result<nlohmann::json> pane_design_set(const PaneEnv& env, bool on);
// What was picked since the last poll, {hover, picked, at}; null while the pane is not shown.
// Every poll arms the picker again, so a new document gets it back.
Result<nlohmann::json> pane_design_poll(const PaneEnv& env);
// The clip of a picked area's picture: the area with the margin, kept on the page.
nlohmann::json design_shot_clip(double x, double y, double width, double height);
// {png} of the area (page pixels), the overlay hidden for the picture.
Result<nlohmann::json> pane_design_shot(const PaneEnv& env, double x, double y, double width, double height);

}  // namespace brind::pane
