#pragma once
// The pictures of the desk the agent looks at: one screen, all screens composed into one image
// of the root window, any rectangle of it; the main window moved out of the way first; the
// published picture (scaled, saved as a JPEG, described for the model) and the three records
// every later reading of a picture is interpreted against: the last picture, its change
// baseline and the picture before a run of close-ups.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "desktop/control/desktop_env.hpp"
#include "desktop/control/overlay.hpp"
#include "platform/images.hpp"
#include "platform/result.hpp"

namespace brind::desktop {

inline constexpr std::string_view k_main_window_label = "main";
inline constexpr std::string_view k_desk_key = "desk";
inline constexpr std::string_view k_monitor_key_prefix = "monitor:";
inline constexpr std::string_view k_window_key_prefix = "window:";
inline constexpr std::string_view k_stepped_aside_line = "computer use: the app window stepped aside";
inline constexpr std::string_view k_no_look_yet_text =
    "no screen has been looked at yet. Call take_screenshot with target \"screen\" first, then pass coordinates "
    "read off that image.";

inline constexpr int k_desk_jpeg_quality = 65;
inline constexpr std::size_t k_signature_rows = 54, k_signature_columns = 96;
inline constexpr std::size_t k_signature_bytes = k_signature_rows * k_signature_columns;
// A sample counts as different beyond this, and a look as changed from this many samples on.
inline constexpr int k_signature_tolerance = 8;
inline constexpr std::size_t k_signature_changed_samples = 4;
inline constexpr std::array<std::uint8_t, 3> k_desk_background{18, 18, 20};

// The overlay's quiet handshake: how often the acknowledgement is polled, how long for, and
// the settling time after it whatever came of it.
inline constexpr std::chrono::milliseconds k_quiet_poll{10};
inline constexpr std::chrono::milliseconds k_quiet_wait{400};
inline constexpr std::chrono::milliseconds k_quiet_settle{35};
// The desktop redraws without the main window in this time.
inline constexpr std::chrono::milliseconds k_step_aside_settle{70};

// Raised while the main window is hidden for the pictures; the end of computer use shows it
// again and lowers it.
extern std::atomic<bool> main_window_stepped_aside;

// A rectangle in desk pixels (the root window's).
struct DeskRect {
    std::int32_t left = 0, top = 0;
    std::uint32_t width = 0, height = 0;
    bool operator==(const DeskRect&) const = default;
};

struct LastPicture {
    std::string key;
    std::string short_description;
    std::int32_t left = 0, top = 0;
    std::uint32_t width = 0, height = 0;  // the covered desk rectangle
    std::uint32_t picture_width = 0, picture_height = 0;
    bool operator==(const LastPicture&) const = default;
};

struct LastLook {
    std::string key;
    std::vector<std::uint8_t> signature;
    std::int32_t left = 0, top = 0;
    std::uint32_t width = 0, height = 0;
};

// What a capture hands to the picture builder.
struct PictureRequest {
    images::RgbImage image;
    std::string key;
    std::string short_description;
    DeskRect covered;
};

enum class PictureChange { unchanged, changed, cannot_tell };

// Shortest decimal that reads back as `value`, without a fraction when it is whole.
std::string shortest_number(double value);
// Rounded half away from zero into the signed 32-bit range; not a number gives 0.
std::int32_t saturate_i32(double value);

// One screen at the capture's own resolution. Runs the overlay's quiet handshake around the
// capture while computer use is engaged and the overlay page is ready.
Result<images::RgbImage> capture_screen_image(const DesktopEnv& env, const ScreenInfo& screen);
// All screens in one image of all_screens_rect, one desk pixel per pixel, under one quiet
// handshake. A screen that fails is logged and its area left as background; the answer is then
// the first failing screen's error, so that no partial picture passes for the whole desk.
Result<images::RgbImage> compose_desk_image(const DesktopEnv& env, const std::vector<ScreenInfo>& screens);
Result<images::RgbImage> capture_desk_region(const DesktopEnv& env, const std::vector<ScreenInfo>& screens,
                                             const DeskRect& rect);
// The small Stop window, for a desktop where no frame shows the agent at work: while the main
// window has stepped aside it stays above the other windows at the top right of the screens,
// and its click takes the desktop back as Escape does.
inline constexpr std::string_view k_stop_window_label = commands::k_stop_window_label;
inline constexpr std::string_view k_stop_window_title = "BRINDLEMARSH stop";
inline constexpr std::string_view k_stop_window_page = "overlay/stop.html";
inline constexpr std::uint32_t k_stop_window_width = 240;
inline constexpr std::uint32_t k_stop_window_height = 84;
inline constexpr std::int32_t k_stop_window_margin = 24;
// Brings it up (made on the main thread the first time) unless computer use ended meanwhile.
void show_stop_window(const DesktopEnv& env);
void hide_stop_window(const DesktopEnv& env);

// Hides the main window (once per computer-use session) when it overlaps any of `rects`; where
// no frame shows, the Stop window comes up in its place.
void step_aside_main_window(const DesktopEnv& env, shell::App* app, const std::vector<DeskRect>& rects);

// "these screens use different display scaling ..." when two scales differ by more than 0.01.
std::optional<std::string> mixed_scaling_refusal(const std::vector<ScreenInfo>& screens);
Result<nlohmann::json> capture_whole_desk(const DesktopEnv& env, shell::App* app,
                                          const std::filesystem::path& project, const std::vector<ScreenInfo>& screens,
                                          std::uint32_t width_limit);
Result<nlohmann::json> publish_desk_picture(const DesktopEnv& env, const std::filesystem::path& project,
                                            const PictureRequest& request, std::uint32_t width_limit,
                                            const std::vector<ScreenInfo>& screens, std::string_view kind,
                                            std::string_view description);

std::optional<LastPicture> last_picture();
Result<LastPicture> current_picture();
// The picture before the run of close-ups, read under its lock.
std::optional<LastPicture> picture_before_closeup();
bool last_look_exists();

// The picture the points were read off: the current one when all fit it, else the one before
// the close-up when all fit that, else the current one.
const LastPicture& picture_for_points(const LastPicture& current, const std::optional<LastPicture>& before,
                                      const std::vector<std::pair<double, double>>& points);
// Covered width over picture width; 1 when the picture width is 0.
double picture_scale(const LastPicture& picture);

std::vector<std::uint8_t> picture_signature(const images::RgbImage& image);
// Whether two signatures tell the same look (fewer than four samples differ by more than 8).
bool signatures_match(const std::vector<std::uint8_t>& stored, const std::vector<std::uint8_t>& fresh);
PictureChange picture_changed(const DesktopEnv& env);

// The block of `image` at (x, y), or the outside-the-picture error.
Result<images::RgbImage> crop_image(const images::RgbImage& image, std::int64_t x, std::int64_t y, std::uint64_t width,
                                    std::uint64_t height);

namespace detail {
// Empties the three records and lowers the stepped-aside flag (tests).
void reset_pictures_for_tests();
}  // namespace detail

}  // namespace brind::desktop
