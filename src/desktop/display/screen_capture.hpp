#pragma once
// The desktop's screens and their pixels on X11: the monitors RandR 1.5 reports, in the
// server's order, and rectangles of the root window read through MIT-SHM (one shared segment
// kept for the process) or, where the server offers no MIT-SHM or it fails, plain GetImage.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/images.hpp"
#include "platform/result.hpp"

namespace brind::shell {
class App;
}

namespace brind::desktop {

inline constexpr std::string_view k_wayland_capture_missing_text =
    "capturing this Wayland desktop is not available in this build yet";
inline constexpr std::string_view k_no_randr_text = "this X server cannot list its monitors (RandR 1.5 is missing)";

struct MonitorInfo {
    std::uint32_t id = 0;             // the monitor's name atom: stable while the monitor lives
    std::optional<std::string> name;  // nothing when the atom's name cannot be read
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    bool primary = false;
    double scale = 1.0;  // from the window system's monitor of the same geometry, else 1
};

// The monitors in the server's order. `app` (may be null) lends the scale factors.
Result<std::vector<MonitorInfo>> list_monitors(shell::App* app = nullptr);

// The pixels of a rectangle of the root, cut to the root's area; fails for an empty cut.
Result<images::RgbImage> capture_root_area(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height);

// How the last capture read the pixels; for tests.
enum class CapturePath { none, shared_memory, get_image };
CapturePath last_capture_path();

namespace detail {
// Forgets the shared segment and what was learnt of MIT-SHM (tests, with the X connection).
void reset_capture_for_tests();
}  // namespace detail

}  // namespace brind::desktop
