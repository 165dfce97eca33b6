#pragma once
// What the process holds of full desktop control on Wayland (one record behind one lock), the
// input calls of the remote-desktop session, and the portal-change signal that tells the
// input watch to take the agent off the controls.

#include "platform/result.hpp"
#include "portal/portal_request.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace brind::runtime {
class CancelFlag;
}

namespace brind::portal {

inline constexpr std::string_view k_absent_session_hint =
    "full computer control on this Wayland desktop starts when you turn full potential on in Settings: the "
    "desktop then asks you two questions, once.";
inline constexpr std::string_view k_session_ended_text =
    "the desktop ended remote control (its Stop button, or the permission was taken back). Turn full potential "
    "on again in Settings to reconnect.";
inline constexpr std::string_view k_pointer_not_finite_text =
    "the pointer target is not a finite point on the screen, so the pointer was not moved.";

// One screen-cast stream as the desktop placed it, in desktop coordinates; 0 for a position
// or a size the desktop did not give.
struct StreamRect {
    std::uint32_t node_id = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const StreamRect&) const = default;
};

// The live remote-desktop session: its handle, its streams in the order the desktop listed
// them, and the RemoteDesktop interface on the connection that opened it (holding it keeps
// the session alive).
struct PortalSession {
    std::string handle;
    std::vector<StreamRect> streams;
    PortalProxy remote_desktop;
};

struct StopShortcutThreads;

// The bound stop shortcut: the key as the desktop words it (untrimmed, never blank), the
// connection that holds its GlobalShortcuts session and that session's path.
struct StopShortcut {
    std::string trigger;
    std::shared_ptr<dbus::Connection> connection;
    std::string shortcut_session;
    // Shared with the stop-shortcut thread and its watcher; retire_stop_shortcut ends them.
    std::shared_ptr<StopShortcutThreads> threads;
};

struct PortalState {
    std::optional<PortalSession> session;
    std::optional<StopShortcut> stop_shortcut;
    std::optional<std::string> notice;  // why there is no usable session
    bool connecting = false;
    bool reconnect_tried = false;
};

// The state under its lock. Held for field access only: never across a D-Bus call, a wait or
// signal_portal_change.
class LockedPortalState {
public:
    PortalState* operator->() { return state_; }
    PortalState& operator*() { return *state_; }

private:
    friend LockedPortalState lock_portal_state();
    LockedPortalState(std::unique_lock<std::mutex> lock, PortalState& state) : lock_(std::move(lock)), state_(&state) {}
    std::unique_lock<std::mutex> lock_;
    PortalState* state_;
};
LockedPortalState lock_portal_state();
// Back to empty; the change count stays.
void reset_portal_state_for_tests();

// The portal-change count: only grows, by one a signal.
std::uint64_t portal_change_generation();
// Raises the count and wakes every waiter.
void signal_portal_change();
// Waits while the count equals `seen`; the new count, or nothing once `cancel` (may be null)
// is raised. Signals raised before the wait count as one change.
std::optional<std::uint64_t> wait_for_portal_change(std::uint64_t seen, const runtime::CancelFlag* cancel = nullptr);

// Input through the remote-desktop session, one call at a time in order, each within the
// input limit. No session: `notice` or the absent-session hint, nothing sent. A failed or
// timed-out call ends the session it used (the session-ended text, one change signalled).
Result<void> portal_send_keysym(std::int32_t keysym, bool pressed);
Result<void> portal_pointer_button(std::int32_t evdev_button, bool pressed);
Result<void> portal_pointer_axis(std::uint32_t axis, std::int32_t steps);

// The stream a desktop point falls on: the first that holds it, else the nearest within 64
// pixels (a stream of unknown size always counts as near), earlier ones winning ties; with the
// point relative to that stream, clamped into it where its size is known.
struct StreamPoint {
    std::uint32_t node_id = 0;
    double x = 0;
    double y = 0;
    bool operator==(const StreamPoint&) const = default;
};
std::optional<StreamPoint> map_point_to_stream(const std::vector<StreamRect>& streams, double px, double py);

// Moves the pointer to a desktop point through the session's NotifyPointerMotionAbsolute, under
// the same rule as the other input calls. A point on no shared screen is refused with the
// session kept; a point that is not finite is refused before anything else.
Result<void> portal_move_pointer(double px, double py);
// The last point the portal accepted a motion to, in desktop coordinates; (0, 0) before one.
std::pair<double, double> last_pointer_position();

}  // namespace brind::portal
