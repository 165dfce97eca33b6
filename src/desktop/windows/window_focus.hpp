#pragma once
// Bringing a window to the front and giving it the focus (asking the window manager first, and
// only when it stays silent doing it directly), maximising, choosing the window a desktop
// action aims at, and starting programs for the launch tool.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "desktop/windows/user_windows.hpp"
#include "platform/result.hpp"

namespace brind::desktop {

inline constexpr std::string_view k_window_gone_text = "that window is gone";
inline constexpr std::string_view k_not_responding_text =
    "that window is not responding, so nothing was sent to it. Wait a few seconds and try again; if it stays frozen, "
    "tell the user instead of driving it.";
inline constexpr std::string_view k_not_in_front_text =
    "the window manager would not hand that window the front. Look at the screen it is on and click it once instead.";

// How long the window manager gets to activate the window after the polite request, the
// window after the direct raise, and a maximise to take effect; the pause after a minimised
// window came back.
inline constexpr std::chrono::milliseconds k_activation_wait{400};
inline constexpr std::chrono::milliseconds k_direct_raise_wait{200};
inline constexpr std::chrono::milliseconds k_maximize_wait{500};
inline constexpr std::chrono::milliseconds k_after_unminimize_pause{160};

// On success the window is the desktop's active window.
Result<void> raise_window(std::uint32_t window);
// True when the window reports itself maximised within k_maximize_wait; false otherwise,
// every failure included.
bool maximize_window(std::uint32_t window);
bool window_is_maximized(std::uint32_t window);
// The window a desktop action aims at: the `window` argument matched by name, else the active
// window, else the topmost one not minimised; raised when minimised (or not active while
// `bring_to_front`), then read again.
Result<UserWindow> resolve_window_target(const nlohmann::json& args, bool bring_to_front);

// True when `name` has no "/" and some PATH folder holds an executable regular file of it.
bool program_on_path(std::string_view name);
// Starts the program in a process group of its own, with its standard streams on the null
// device, and returns at once; a waiter of its own reaps it when it ends. The failure text is
// "could not start {program}: {system error}".
Result<void> start_program(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace brind::desktop
