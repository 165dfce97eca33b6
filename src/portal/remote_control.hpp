#pragma once
// Full desktop control on Wayland: the one set-up that binds the stop key, opens the
// remote-desktop session with its screen streams and keeps the desktop's restore token; its
// end; and the short answers the rest of the program asks of it (the control note, the stop key
// and the full-potential notice).

#include "platform/dbus.hpp"
#include "platform/result.hpp"
#include "portal/portal_state.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brind::portal {

inline constexpr std::string_view k_remote_token_file = "wayland-remote-token";
inline constexpr std::string_view k_default_stop_key = "Shift+Esc";

inline constexpr std::string_view k_no_global_shortcuts_text =
    "full computer control on Wayland needs GNOME 48 or newer, or KDE Plasma 6: older desktops give no app a key "
    "that stops it from anywhere, and without one the AI is never handed the controls. Update the desktop, or log "
    "out and pick the Xorg session at the login screen.";
inline constexpr std::string_view k_no_remote_desktop_text =
    "this desktop does not offer remote control to apps (its \"xdg-desktop-portal\" package for GNOME or KDE is "
    "missing or too old), so the AI cannot use the mouse and keyboard here.";
inline constexpr std::string_view k_remote_declined_text =
    "the desktop's question about your screen and remote control was declined, so the AI cannot use the mouse and "
    "keyboard. Turn full potential on again, allow it, and tick \"remember\" so it is asked only once.";
inline constexpr std::string_view k_connecting_text =
    "connecting to the desktop's remote control. If the desktop is showing a question, answer it.";
inline constexpr std::string_view k_token_not_saved_text =
    "wayland: the remote-control token was not saved; the desktop asks again next start";

// Device bits of RemoteDesktop.
inline constexpr std::uint32_t k_keyboard_device = 1;
inline constexpr std::uint32_t k_pointer_device = 2;

// One stream's dictionary of the Start answer.
struct CastStream {
    std::optional<std::pair<std::int32_t, std::int32_t>> position;
    std::optional<std::pair<std::int32_t, std::int32_t>> size;
};

// What the Start answer granted.
struct RemoteStartResults {
    std::optional<std::uint32_t> devices;
    std::optional<std::vector<std::pair<std::uint32_t, CastStream>>> streams;
    std::optional<std::string> restore_token;
};

// Readers at an a{sv}: other keys are skipped, a named key given twice fails with "duplicate
// field `{key}`", a value of another type with the decoder's text.
Result<CastStream> read_cast_stream(dbus::Reader& reader);
Result<RemoteStartResults> read_remote_start_results(dbus::Reader& reader);

// RemoteDesktop's Start for the session, answered through the portal's request.
Result<RemoteStartResults> portal_start_session(const PortalProxy& remote_desktop, std::string_view session_handle);

// The "version" property of `interface` on the portal; 0 when it cannot be read as a u.
std::uint32_t portal_version(const std::shared_ptr<dbus::Connection>& connection, std::string_view interface);

// The restore token's file in the data folder. A save replaces it whole with a private file
// (a link at its name is replaced, never followed); a failure is only logged, without the
// token. A load reads a regular file only and gives none for blanks or text that is not UTF-8.
std::filesystem::path restore_token_path();
void save_restore_token(std::string_view token);
std::optional<std::string> load_restore_token();

// The whole set-up, on a thread that may block for minutes; its caller has set `connecting`
// (and `reconnect_tried`). The outcome is a session in the state, or the reason in `notice`.
void start_wayland_remote_control();

// Turning control off: both sessions taken out of the state and closed, the stop key's
// threads ended, the restore token deleted.
void end_full_control();

// The stop key as the desktop words it, "Shift+Esc" while none is bound; none off Wayland.
std::optional<std::string> stop_key_label();
// The line that names the stop key while one is bound on Wayland; none otherwise.
std::optional<std::string> full_potential_notice();

// What full control still lacks, or none when it is live. Off Wayland: `x11_failure` (the
// shared X connection's failure text, or none). On Wayland it may start the once-a-run
// reconnect from a restore token, and always answers at once.
std::optional<std::string> wayland_control_note(const std::function<std::optional<std::string>()>& x11_failure);

// Starts a detached thread (named when `name` is not empty); the system's text when it cannot.
using ThreadStarter = std::function<Result<void>(std::string name, std::function<void()> body)>;
Result<void> start_portal_thread(std::string name, std::function<void()> body);
// Replaces the thread starter of this module (an empty one puts the real one back).
void set_thread_starter_for_tests(ThreadStarter starter);

}  // namespace brind::portal
