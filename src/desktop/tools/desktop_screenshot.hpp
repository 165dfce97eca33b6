#pragma once
// The agent's look at the real desktop: one screen, all screens, a close-up read off an
// earlier picture, one window or a close-up inside it, published as the last picture.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/control/desk_pictures.hpp"
#include "desktop/control/desktop_env.hpp"
#include "platform/result.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::desktop {

inline constexpr std::string_view k_needs_app_window_text = "computer use needs the app window";
inline constexpr std::string_view k_preview_only_desktop_text =
    "computer use is set to the preview window only. Tell the user to turn on Computer use full potential in "
    "Settings if they want the agent to use this PC.";
inline constexpr std::string_view k_region_not_object_text =
    "region must be an object like {\"x\": 100, \"y\": 200, \"width\": 400, \"height\": 300}";
inline constexpr std::string_view k_region_positive_text = "region needs a positive width and height";
inline constexpr std::string_view k_own_window_picture_text =
    "that window is the software's own; aim at the user's own apps instead";
inline constexpr std::string_view k_closeup_outside_window_text = "that close-up sits outside the window boundaries";
inline constexpr std::string_view k_closeup_crosses_screens_text =
    "that close-up crosses the edge of a screen. Ask for a smaller region, or look at one screen first with screen "
    "\"1\", \"2\", and so on - desktop_screens lists them.";
inline constexpr std::string_view k_brought_back_note = ", brought back from the taskbar to be photographed";
inline constexpr std::string_view k_partly_covered_note = ", partly covered by another window";

inline constexpr std::uint32_t k_desk_width_min = 480, k_desk_width_max = 3200;
// Desk pictures taken with no project open are kept in our data folder, which keeps only
// this many of them, the newest.
inline constexpr std::size_t k_loose_pictures_kept = 30;
// A window within this many pixels of its screen on every side is cut to that screen.
inline constexpr std::int32_t k_window_screen_slack = 24;

// A region of the arguments, in the pixels of the picture it was read off (or of a window).
struct PictureRegion {
    double x = 0, y = 0, width = 0, height = 0;
};

// The arguments' region: nothing when absent, else the region or the first error of its fields.
Result<std::optional<PictureRegion>> region_from_args(const nlohmann::json& args);
// The screen that the screen text names (lower-cased "*", "all", "both", "desk", "everything"
// mean all screens and are answered with nothing).
std::optional<ScreenInfo> screen_for_text(const std::vector<ScreenInfo>& screens, std::string_view text);

// The tool. `width_limit` is clamped to 480..3200.
Result<nlohmann::json> capture_desktop_for_tool(const DesktopEnv& env, const tools::ToolContext& ctx,
                                                const nlohmann::json& args, std::uint64_t width_limit);

}  // namespace brind::desktop
