#pragma once
// The computer-use overlay: the process-wide state the desktop tools write and the overlay
// page polls (engaged, ready, quiet, the agent's clicks, the overlay's corner on the desktop,
// the outline of all screens), the overlay page's four commands, and showing, hiding and
// placing the overlay window. The engaged flag is tools::computer_use_active; the page's ready
// flag is overlay_page_ready (desktop_env.hpp).

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/control/desktop_env.hpp"
#include "desktop/windows/user_windows.hpp"
#include "platform/result.hpp"

namespace brind::desktop {

inline constexpr std::string_view k_overlay_page = "overlay.html";
inline constexpr std::string_view k_no_screens_text = "this PC reports no screens to capture";

extern std::atomic<bool> overlay_quiet;
extern std::atomic<std::uint64_t> overlay_quiet_acks;
extern std::atomic<std::uint64_t> agent_clicks;
extern std::atomic<bool> overlay_placed;

struct ScreenRect {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ScreenRect&) const = default;
};
inline constexpr ScreenRect k_fallback_screens_rect{0, 0, 1920, 1080};

struct ScreenInfo {
    std::uint32_t id = 0;
    std::string label;
    std::uint32_t number = 0;  // 1-based
    double scale = 1.0;
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    bool primary = false;
};

// Counts an agent click at (x, y) in desk pixels, for the overlay's ripple.
void record_click(double x, double y);
// Where the last recorded agent click was, in desk pixels.
std::pair<double, double> last_recorded_click();
// The overlay's top-left corner on the desk, once it was placed.
std::optional<std::pair<std::int32_t, std::int32_t>> overlay_origin();

// The overlay page's commands. Each answers; none fails.
nlohmann::ordered_json cu_cursor();
nlohmann::ordered_json cu_screens(const DesktopEnv& env);
void cu_ready(const DesktopEnv& env);
void cu_quiet();
// Where the page's Stop button is, in overlay pixels from its corner; the only part of the
// overlay that takes the user's clicks. None until the page said so.
void cu_stop_area(const ScreenRect& area);
std::optional<ScreenRect> overlay_stop_area();

void set_overlay_window_shown(const DesktopEnv& env, bool shown);
void place_overlay_window(const DesktopEnv& env, const ScreenRect& rect);
bool overlay_window_exists(const DesktopEnv& env);

// The outline of all monitors, cached after the first use; compute_ bypasses the cache.
ScreenRect all_screens_rect(const DesktopEnv& env);
ScreenRect compute_all_screens_rect(const DesktopEnv& env);
void store_screens_rect(const ScreenRect& rect);

Result<std::vector<ScreenInfo>> list_screens(const DesktopEnv& env);

namespace detail {
// Back to the start: nothing placed, clicked or cached (tests).
void reset_overlay_for_tests();
}  // namespace detail

}  // namespace brind::desktop
