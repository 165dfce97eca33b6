#include "desktop/display/wayland_control.hpp"

#include "desktop/display/x11.hpp"
#include "platform/desktop_session.hpp"
#include "portal/portal_state.hpp"
#include "portal/remote_control.hpp"

#include <atomic>

namespace brind::desktop {
namespace {

std::atomic<bool> g_assume_capture{false};

}  // namespace

// FIXME: the note goes once the Wayland capture of screen_capture.cpp reads the screen-cast
// stream's frames; until then no desktop tool is offered on Wayland.
std::optional<std::string> wayland_capture_note() {
    if (!desktop_session::is_wayland_session() || g_assume_capture.load()) return std::nullopt;
    return std::string(k_wayland_capture_note);
}

std::optional<std::string> wayland_control_note() {
    if (auto note = wayland_capture_note()) return note;
    return portal::wayland_control_note([]() -> std::optional<std::string> {
        auto connection = x11_connection();
        if (!connection) return connection.error().message();
        return std::nullopt;
    });
}

void start_wayland_remote_control_if_needed() {
    {
        auto state = portal::lock_portal_state();
        if (state->connecting || (state->session && state->stop_shortcut)) return;
        state->connecting = true;
        state->reconnect_tried = true;
    }
    portal::start_wayland_remote_control();
}

void end_wayland_remote_control() { portal::end_full_control(); }

std::optional<std::string> wayland_stop_key_label() { return portal::stop_key_label(); }

std::optional<std::string> full_potential_notice() { return portal::full_potential_notice(); }

std::pair<double, double> last_portal_pointer_position() { return portal::last_pointer_position(); }

// The portal takes the keysym as a signed value; the bits go unchanged.
Result<void> portal_send_keysym(std::uint32_t keysym, bool pressed) {
    return portal::portal_send_keysym(static_cast<std::int32_t>(keysym), pressed);
}

Result<void> portal_pointer_button(std::uint32_t evdev_button, bool pressed) {
    return portal::portal_pointer_button(static_cast<std::int32_t>(evdev_button), pressed);
}

Result<void> portal_move_pointer(double x, double y) { return portal::portal_move_pointer(x, y); }

namespace detail {
void assume_wayland_capture_for_tests(bool available) { g_assume_capture = available; }
}  // namespace detail

}  // namespace brind::desktop
