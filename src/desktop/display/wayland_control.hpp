#pragma once
// Every call the desktop makes into the Wayland portals for full control, in one place: the
// control note, the start on enable, the end on disable, the stop key, the notice and the last
// pointer position sent through the portal. Off Wayland they answer for the X11 desktop.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.hpp"

namespace brind::desktop {

// Why this build cannot give full control on a Wayland desktop: it takes no pictures of one, so
// every desktop action would be blind.
inline constexpr std::string_view k_wayland_capture_note =
    "full computer control is not available on Wayland in this build yet: the app cannot take pictures of a "
    "Wayland desktop, so the AI could not see what it does. Log out and pick the Xorg session at the login screen "
    "to use it.";

// The note above on a Wayland session while this build has no Wayland capture; nothing
// elsewhere.
std::optional<std::string> wayland_capture_note();
// What full desktop control still lacks, or nothing when it is ready. Off Wayland: the shared
// X connection's failure text when it failed to open, else nothing. On Wayland the capture
// note comes first, before any look at the portals.
std::optional<std::string> wayland_control_note();
// Enable's portal set-up on Wayland: runs the remote-desktop and stop-shortcut set-up on the
// calling thread, waiting for it, unless control is live or a set-up is already running.
void start_wayland_remote_control_if_needed();
// Disable's end on Wayland: closes both sessions and deletes the restore token (a missing file
// or a failed delete is ignored).
void end_wayland_remote_control();
// The stop key the desktop reported for its stop shortcut, else "Shift+Esc". Wayland only.
std::optional<std::string> wayland_stop_key_label();
// "Full potential is on. On this desktop, press {} to stop the AI at once..." while a stop
// shortcut is bound; nothing otherwise.
std::optional<std::string> full_potential_notice();
// The last absolute position the portal accepted; (0, 0) before the first move.
std::pair<double, double> last_portal_pointer_position();

// Synthetic input through the remote-desktop session: one keysym pressed or released, one
// pointer button (a Linux input event code, 0x110 left) and one absolute pointer move.
Result<void> portal_send_keysym(std::uint32_t keysym, bool pressed);
Result<void> portal_pointer_button(std::uint32_t evdev_button, bool pressed);
Result<void> portal_move_pointer(double x, double y);

namespace detail {
// Lets the portal part of full control be driven as it will be once Wayland capture exists
// (the tests of the portal set-up and the portal tool); false puts this build's answer back.
void assume_wayland_capture_for_tests(bool available);
}  // namespace detail

}  // namespace brind::desktop
