#pragma once
// The small conversions and report pieces the single-action desktop tools share: points read
// off the last picture turned into desk points and back, the mouse button of a call, the
// refusal of a point on this program's own window, a control and the pointer described in the
// picture's pixels, the screen-change answer and whether the active window changed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/control/desk_pictures.hpp"
#include "desktop/input/pointer_input.hpp"
#include "desktop/display/synthetic_input.hpp"
#include "desktop/windows/user_windows.hpp"
#include "platform/result.hpp"

namespace brind::desktop {

inline constexpr std::string_view k_screen_change_note =
    "nothing on screen looks different yet. Some windows take a moment to appear - look before repeating the same "
    "click or key.";

// The answer of the action-effect check.
enum class EffectAnswer { changed, no_effect, cannot_tell };

struct ActiveWindowSnapshot {
    std::uint32_t window_id = 0;
    std::string title;
};

// x and y of the arguments read off `current` (or the picture before the close-up when only
// that holds the point) as a desk point, kept off the covered rectangle's outermost pixels.
Result<std::pair<double, double>> screen_point_from_args(const LastPicture& current, const nlohmann::json& args);
// `button`: left when missing, not a text, or empty; "right" and "middle" exactly.
Result<MouseButton> mouse_button_from_args(const nlohmann::json& args);
// The desk point's place in the last picture, or nothing when there is none or it lies outside.
std::optional<std::pair<std::int64_t, std::int64_t>> picture_point_for_screen(double x, double y);
nlohmann::json pointer_report(const std::optional<LastPicture>& picture);
void add_screen_change_note(nlohmann::json& result, EffectAnswer change);
nlohmann::json control_report(const ListedControl& control);
std::optional<ActiveWindowSnapshot> active_window_snapshot();
bool active_window_changed(const std::optional<ActiveWindowSnapshot>& before,
                           const std::optional<ActiveWindowSnapshot>& after);

// The picture-to-desk coordinate on one axis: origin + value x scale, kept inside the covered
// span's inner pixels, or on its middle pixel where the span is under 3 pixels.
double desk_coordinate(double value, double scale, std::int32_t origin, std::uint32_t span);

}  // namespace brind::desktop
