#pragma once
// The full-control switch (the user's standing permission for the agent to drive the whole
// desktop) with its three commands' work, the stop key, and the two pointer services the
// desktop tools use while the agent has the controls: hiding the real pointer and reading
// where it is.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/control/desktop_env.hpp"
#include "platform/result.hpp"

namespace brind::desktop {

// The hidden-pointer marker in the data folder: the six bytes "hidden". Only for showing the
// pointer again after a process that ended while it was hidden.
inline constexpr std::string_view k_cursor_marker_file = "cursor-hidden";
inline constexpr std::string_view k_cursor_marker_content = "hidden";
inline constexpr std::string_view k_remote_control_sign =
    "Your desktop's remote-control sign (in the top bar or the tray) shows while full potential is on";

// What enable answers on an X11 desktop once control is on: Escape is its stop key there.
inline constexpr std::string_view k_x11_stop_notice = "Full potential is on. Press Esc to stop the AI at once.";

// {"message": the notice (on X11 the one above; on Wayland the stop shortcut's, or null while
// none is bound), "status": "on"}, or {"message": note, "status": "error"}
// when the desktop cannot give control; a failed save puts both flags back and fails.
Result<nlohmann::ordered_json> full_control_enable(const DesktopEnv& env);
// {"status": "off", "taskRemoved": false}. The portal sessions end and the restore token goes
// even when the save fails, which then fails the call with the save's text.
Result<nlohmann::ordered_json> full_control_disable(const DesktopEnv& env);
// {"elevated", "enabled", "missing", "prompted", "ready", "sign", "stopKey"}.
Result<nlohmann::ordered_json> full_control_status(const DesktopEnv& env);

// The key that stops the agent on this desktop; nothing off Wayland.
std::optional<std::string> stop_key_label();

// Hides the real pointer (XFixes HideCursor on the root) once per hidden period: a second call
// while it is hidden sends nothing. The marker is written before the request and removed on
// every path that leaves the pointer visible.
void hide_real_cursor(const std::optional<std::filesystem::path>& data_dir);
// Shows the pointer again when this process hid it or an earlier one left the marker, and
// removes the marker. Every failure is ignored.
void restore_hidden_cursor(const std::optional<std::filesystem::path>& data_dir);
// The pointer in desk pixels; (0, 0) when it cannot be read.
std::pair<std::int32_t, std::int32_t> cursor_position();

namespace detail {
// Forgets that this process hid the pointer (tests, after a reset of the X connection).
void reset_cursor_state_for_tests();
}  // namespace detail

}  // namespace brind::desktop
