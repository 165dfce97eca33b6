#pragma once
// What the interface's live view of the desktop can show (each screen, each open window) and
// one small JPEG picture of the chosen one, sent inline, again and again.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/display/screen_capture.hpp"
#include "platform/images.hpp"
#include "platform/result.hpp"

namespace brind::desktop {

inline constexpr std::string_view k_unknown_window_text = "Unknown window.";
inline constexpr std::string_view k_window_closed_text = "That window is closed.";
inline constexpr std::string_view k_no_screen_to_capture_text = "No screen to capture.";

inline constexpr std::uint32_t k_frame_default_width = 1280, k_frame_min_width = 480, k_frame_max_width = 2560;
inline constexpr std::uint32_t k_frame_default_quality = 60, k_frame_min_quality = 30, k_frame_max_quality = 90;

struct ScreenSource {
    std::string id, label, kind;
    std::uint32_t width = 0, height = 0;
};
struct ScreenFrame {
    std::string source, label;
    std::uint32_t width = 0, height = 0;
    std::string data;  // "data:image/jpeg;base64,..."
};
nlohmann::ordered_json to_json(const ScreenSource& source);
nlohmann::ordered_json to_json(const ScreenFrame& frame);

// A window as the capture library lists it; each reading may have failed.
struct CaptureWindow {
    std::uint32_t id = 0;
    std::optional<std::string> title, app;
    std::optional<std::uint32_t> width, height;
    std::optional<bool> minimized;
    std::int32_t x = 0, y = 0;  // its frame's corner on the desktop
};

// The screen-capture library the commands work through: the X11 one, or a test's.
struct CaptureLibrary {
    std::function<Result<std::vector<MonitorInfo>>()> monitors;
    std::function<Result<std::vector<CaptureWindow>>()> windows;
    std::function<Result<images::RgbImage>(const MonitorInfo&)> capture_monitor;
    std::function<Result<images::RgbImage>(const CaptureWindow&)> capture_window;
};
CaptureLibrary x11_capture_library(shell::App* app);

// "Screen {n}", with "(main)", the name, or both, from a 0-based position.
std::string screen_label(std::size_t index, const MonitorInfo& screen);
// The decimal unsigned 32-bit number of a source id: an optional "+", digits, nothing else.
std::optional<std::uint32_t> parse_source_number(std::string_view text);

Result<std::vector<ScreenSource>> screen_sources(const CaptureLibrary& library);
// `max_width` and `quality` are clamped into their ranges; absent ones take the defaults.
Result<ScreenFrame> screen_frame(const CaptureLibrary& library, std::string_view source,
                                 std::optional<std::uint32_t> max_width, std::optional<std::uint32_t> quality);

// A captured picture bounded to `max_width` (the height kept in proportion, at least 1) and
// encoded as a JPEG data URL; the frame's width and height are the encoded picture's.
Result<ScreenFrame> encode_frame(images::RgbImage picture, std::uint32_t max_width, std::uint32_t quality);

}  // namespace brind::desktop
