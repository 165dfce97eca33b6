#pragma once
// The user's way to take the desktop back while the agent has it: on X11 every Escape pressed
// on a real keyboard, on Wayland every portal change (the stop shortcut, or the desktop ending
// remote control), hands the desktop back and stops the runs.

#include "desktop/control/desktop_env.hpp"

#include <optional>
#include <string>

namespace brind::runtime {
class CancelFlag;
}
namespace brind::shell {
class AppHandle;
}

namespace brind::desktop {

inline constexpr std::string_view k_watch_unreachable_line = "input-watch: the X display could not be reached for Escape";
inline constexpr std::string_view k_watch_no_xinput2_line =
    "input-watch: this X server has no XInput 2, so Escape is not watched";
inline constexpr std::string_view k_watch_not_watched_line = "input-watch: Escape could not be watched on this X display";
inline constexpr std::string_view k_watch_display_gone_line = "input-watch: the X display went away";

// Where the watch is: not started (or still setting up), watching (Escape is selected, or the
// portal changes are awaited), or ended (with the line it logged; empty when it ended without
// one).
enum class InputWatchPhase { not_started, watching, ended };
struct InputWatchStatus {
    InputWatchPhase phase = InputWatchPhase::not_started;
    std::string ended_line;
};
InputWatchStatus input_watch_status();

// The body of the "input-watch" thread. On Wayland it waits for portal changes and never
// returns; on X11 it returns once the watch cannot be set up or the display goes away.
void run_input_watch(const DesktopEnv& env, const shell::AppHandle& app);

// Starts a "desktop-handover" thread when computer use is engaged and the application handle
// is stored: it raises the runs' stop flags, then ends computer use. Returns at once.
void hand_back_desktop(const DesktopEnv& env);

// What the X11 watch can be given besides the environment's display; for tests.
struct EscapeWatchOptions {
    std::optional<std::string> display;  // none: the one DISPLAY names
    bool drop_version_reply = false;     // the XIQueryVersion reply is taken as absent
};
// The X11 watch: calls `hand_back` for each Escape from a device that is not XTEST.
void watch_escape_on_x11(const DesktopEnv& env, const EscapeWatchOptions& options, const std::function<void()>& hand_back);
// The Wayland watch: calls `hand_back` once for each run of portal changes, until `cancel`
// (may be null: forever) is raised.
void watch_portal_changes(const std::function<void()>& hand_back, const runtime::CancelFlag* cancel);

// Back to not started; `app_stored` stands for the handle the watch's start stores.
void reset_input_watch_for_tests(bool app_stored = false);

}  // namespace brind::desktop
