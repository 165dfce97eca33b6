#include "desktop/wayland_control.hpp"

#include "desktop/x11.hpp"
#include "platform/desktop_session.hpp"
#include "portal/portal_state.hpp"
#include "portal/stop_shortcut.hpp"

#include <system_error>
#include <utility>

namespace brind::desktop {
namespace {

// FIXME: Wayland capture: the portal module captures from its screen-cast stream (screen_capture.cpp).

// FIXME: the portal module sends keys and buttons, but the remote-desktop session set-up that
// grants them ("Wayland remote control") is still to come; until it answers this note from its
// sessions, computer control on Wayland stays off.
constexpr std::string_view k_wayland_control_missing_text =
    "full computer control on this Wayland desktop is not available in this build yet";

}  // namespace

std::optional<std::string> wayland_control_note() {
    if (!desktop_session::is_wayland_session()) {
        auto connection = x11_connection();
        if (!connection) return connection.error().message();
        return std::nullopt;
    }
    // FIXME: Wayland remote control: the connecting note, the reconnect from the saved token
    // and the portal's status text.
    return std::string(k_wayland_control_missing_text);
}

void start_wayland_remote_control_if_needed() {
    // FIXME: Wayland remote control: the portal set-up (registration, stop shortcut,
    // remote-desktop session, restore token) runs here; without it there is nothing to start.
}

void end_wayland_remote_control(const std::optional<std::filesystem::path>& data_dir) {
    // The stop shortcut's threads end with its connection, which takes its session along.
    std::optional<portal::StopShortcut> shortcut;
    {
        auto state = portal::lock_portal_state();
        shortcut = std::exchange(state->stop_shortcut, std::nullopt);
    }
    if (shortcut) portal::retire_stop_shortcut(*shortcut);
    // FIXME: Wayland remote control: the remote-desktop session taken out of the portal state
    // is closed here too.
    if (!data_dir) return;
    std::error_code ec;
    std::filesystem::remove(*data_dir / k_remote_token_file, ec);
}

std::optional<std::string> wayland_stop_key_label() {
    if (!desktop_session::is_wayland_session()) return std::nullopt;
    // FIXME: Wayland remote control: the bound stop shortcut's trigger text when one is stored.
    return std::string(k_default_stop_key);
}

std::optional<std::string> full_potential_notice() {
    // FIXME: Wayland remote control: the notice with the stop shortcut's trigger text while
    // the shortcut is bound; none is bound in this build.
    return std::nullopt;
}

std::pair<double, double> last_portal_pointer_position() {
    // FIXME: Wayland remote control records the positions it sends the pointer to.
    return {0.0, 0.0};
}

}  // namespace brind::desktop

namespace brind::desktop {

// The portal takes the keysym as a signed value; the bits go unchanged.
Result<void> portal_send_keysym(std::uint32_t keysym, bool pressed) {
    return portal::portal_send_keysym(static_cast<std::int32_t>(keysym), pressed);
}

Result<void> portal_pointer_button(std::uint32_t evdev_button, bool pressed) {
    return portal::portal_pointer_button(static_cast<std::int32_t>(evdev_button), pressed);
}

Result<void> portal_move_pointer(double, double) {
    // FIXME: Wayland remote control moves the pointer through the session
    // (NotifyPointerMotionAbsolute) and records the position it sent.
    return fail(std::string(k_wayland_control_missing_text));
}

}  // namespace brind::desktop
