#pragma once
// One frame of the preview window for the interface's live view: the preview area of the main
// window with the native pane's picture laid where the pane sits (a picture of the window does
// not hold the pane, a view of its own), limited in width and written as JPEG.

#include "pane/view/pane_state.hpp"
#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brind::pane {

// A rectangle in CSS pixels of the main window's page: an object with these four keys, or an
// array of four numbers in this order.
struct ShotRect {
    double x = 0, y = 0, width = 0, height = 0;
    static Result<ShotRect> from_json(const nlohmann::json& value);
};

// The page's viewport in CSS pixels: an object or an array of two numbers.
struct ViewSize {
    double width = 0, height = 0;
    static Result<ViewSize> from_json(const nlohmann::json& value);
};

inline constexpr std::uint32_t k_frame_width_default = 1280;
inline constexpr std::uint32_t k_frame_width_least = 480;
inline constexpr std::uint32_t k_frame_width_most = 1920;
inline constexpr int k_frame_jpeg_quality = 68;

// The width a frame is brought down to: 1280 without a wish, else the wish within 480 .. 1920.
std::uint32_t preview_width_limit(std::optional<std::uint32_t> max_width);

struct PreviewFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string data;  // "data:image/jpeg;base64,..."
};

// The frame from the main window's picture and, with a stage, the pane's (either a picture
// text as the captures give it). A pane picture that cannot be read is left out.
Result<PreviewFrame> build_preview_frame(std::string_view main_picture, const std::optional<std::string>& pane_picture,
                                         const ShotRect& rect, const ViewSize& viewport,
                                         const std::optional<ShotRect>& stage, std::uint32_t width_limit);

inline constexpr std::string_view k_no_app_window_text = "the app window is not available";

// The main window's web view as a PNG picture text, with the 20-second limit.
Result<std::string> capture_main_window_png(const PaneEnv& env);

// The frame answered to the interface: the window's capture, then with a stage the pane's (its
// failure dropped), built on the blocking pool. Keys: source, label, width, height, data.
Result<nlohmann::ordered_json> preview_shot(const PaneEnv& env, const ShotRect& rect, const ViewSize& viewport,
                                            const std::optional<ShotRect>& stage,
                                            std::optional<std::uint32_t> max_width);

}  // namespace brind::pane
