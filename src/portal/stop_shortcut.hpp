#pragma once
// The stop shortcut on Wayland: a global shortcut "stop-computer-use" bound through the
// portal's GlobalShortcuts interface, which the user presses anywhere to take the agent off
// the controls, and the watch that notices when the desktop takes its key away.

#include "platform/channel.hpp"
#include "platform/result.hpp"
#include "portal/portal_state.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brind::portal {

inline constexpr std::string_view k_app_id = "com.tessevarn.brindlemarsh";
inline constexpr std::string_view k_registry_interface = "org.freedesktop.host.portal.Registry";

inline constexpr std::string_view k_stop_shortcut_no_key_text =
    "the stop shortcut has no key (another shortcut may already use Shift+Esc), so the AI is not given the "
    "controls. Give \"Stop computer use\" a key in the desktop's keyboard shortcut settings, then turn full "
    "potential on again in Settings.";
inline constexpr std::string_view k_shortcut_service_gone_text =
    "the desktop's shortcut service went away, so there is no stop key and the AI was taken off the controls. "
    "Turn full potential on again in Settings.";

// What the stop-shortcut thread and its watcher share with whoever holds the shortcut.
struct StopShortcutThreads {
    // Raised when control is turned off: the threads end without writing anything.
    std::atomic<bool> retired{false};
    // Where a watcher that cannot start is reported; empty: standard error.
    std::function<void(std::string_view)> log;
};

// The set-up outcome the stop-shortcut thread sends once.
using StopShortcutOutcome = Result<StopShortcut>;

// A new session-bus connection on which the application id was offered to the portal host
// (whether the host took it is not asked).
Result<std::shared_ptr<dbus::Connection>> register_portal_app_id();

// The body of the "wayland-stop" thread: binds the shortcut, sends one outcome, then listens
// for the shortcut while its connection lives.
void watch_stop_shortcut(runtime::Sender<StopShortcutOutcome> outcome, std::shared_ptr<StopShortcutThreads> threads);

// Starts the "wayland-stop" thread; its one outcome arrives on the receiver.
runtime::Receiver<StopShortcutOutcome> start_stop_shortcut(std::function<void(std::string_view)> log = {});

// Ends both threads of `shortcut` (its connection closes); nothing is written to the state.
void retire_stop_shortcut(const StopShortcut& shortcut);

}  // namespace brind::portal
