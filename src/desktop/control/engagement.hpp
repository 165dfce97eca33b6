#pragma once
// Bringing the computer-use overlay up around every desktop action and keeping it right: the
// readiness test, the engagement (which answers whether the agent may act now), the outline of
// all screens, the request for the overlay window and the upkeep that keeps the overlay over
// every screen, transparent to input and in step with the real pointer; and the creation of
// the overlay window itself, on the main thread, where a compositing manager runs.

#include <chrono>
#include <string_view>

#include "desktop/control/desktop_env.hpp"
#include "desktop/control/overlay.hpp"
#include "platform/result.hpp"

namespace brind::desktop {

inline constexpr std::string_view k_overlay_title = "BRINDLEMARSH computer use";
inline constexpr std::string_view k_frame_not_up_text =
    "the computer-use frame did not come up, so nothing was sent. Try again.";
inline constexpr std::string_view k_escape_watch_missing_text =
    "computer use needs the Escape key to stop it, and the key watch is not running, so nothing was sent.";
inline constexpr std::string_view k_frame_ready_line = "computer-use frame: ready";
inline constexpr std::string_view k_frame_no_compositor_line =
    "computer-use frame: no compositor on this desktop, so no frame";

inline constexpr std::chrono::milliseconds k_frame_up_wait{1500};
inline constexpr std::chrono::milliseconds k_watch_start_wait{1000};
inline constexpr std::chrono::milliseconds k_overlay_poll{25};
inline constexpr std::chrono::milliseconds k_pass_through_span{600};

// Full control is on and the desktop can give it.
bool desktop_control_ready(const DesktopEnv& env);
// Engages computer use (once per session: the Escape watch, the overlay window, shown, the
// pointer hidden when the page is ready), then the upkeep. Fails with the texts above when the
// user could not see or stop what the agent is about to do; nothing was sent then.
Result<void> engage_computer_use(const DesktopEnv& env);
ScreenRect refresh_screens_rect(const DesktopEnv& env);
// Posts start_computer_use_frame to the main thread unless the overlay window exists.
void ensure_overlay_window(const DesktopEnv& env);
void keep_overlay_clear(const DesktopEnv& env);

// The event that tells the page the user took the desktop back (Escape, the stop shortcut or
// a Stop the user clicked); it comes before the runs stop, so that the stopped turns say so.
inline constexpr std::string_view k_taken_back_event = "desktop_taken_back";
void announce_desktop_taken_back(const DesktopEnv& env);
// The environment whose stop_all_runs stops every run, for the user's Stop; set-up gives it.
void set_user_stop_env(DesktopEnv env);
// The user's Stop of the overlay or of the Stop window: the page hears it, every run's stop
// flag goes up and computer use ends, on a thread of its own. Nothing while computer use is
// not engaged.
void user_stop_computer_use();
// Gives this process's overlay windows their input shape again: clicks pass through all of
// the overlay but its Stop button.
void refresh_overlay_input_shape();

// A compositing manager owns _NET_WM_CM_S{screen} of the shared connection's screen.
bool compositor_running();
// Whether one of this process's overlay windows is viewable on the X display.
bool overlay_viewable();
// Main thread: makes the overlay window where a compositing manager runs; logs the outcome.
void start_computer_use_frame(const DesktopEnv& env);

}  // namespace brind::desktop
