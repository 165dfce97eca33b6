#pragma once
// The user's windows as the agent sees them: their titles, applications, places and states,
// the rule that picks one by name, the window under a point, the active window, and the tests
// that keep the agent's pointer and keys off this program's own windows.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/dispatcher.hpp"
#include "desktop/display/window_list.hpp"
#include "platform/result.hpp"

namespace brind::shell {
class App;
}

namespace brind::desktop {

struct UserWindow {
    std::string title;
    std::string app_name;
    std::uint32_t window_id = 0;
    bool own = false;  // the window's process is this one
    std::int32_t left = 0, top = 0, width = 0, height = 0;
    bool minimized = false;  // hidden, or on another desktop
    bool maximized = false;
    bool active = false;   // the root's _NET_ACTIVE_WINDOW
    bool covered = false;  // another process's visible window higher up holds its centre
};

struct ActiveWindowInfo {
    std::string title;
    std::uint32_t window_id = 0;
    std::string app_name;
};

// A click step of a sequence that names a control instead of a point.
struct ElementTarget {
    std::string name;
    std::optional<std::string> window;
    std::optional<std::string> role;
    bool operator==(const ElementTarget&) const = default;
};

// A named control of another application's window, as the accessibility layer lists it.
struct ListedControl {
    std::string name;
    std::string role;
    std::string automation_id;
    std::int32_t left = 0, top = 0, width = 0, height = 0;
    bool enabled = true;
};

inline constexpr std::string_view k_own_window_text = "that window is the software's own; the agent never drives it";
inline constexpr std::string_view k_no_user_window_text =
    "none of the user's windows is open. Name one with window, or open it with desktop_launch.";
// The title substring of this process's computer-use frame window.
inline constexpr std::string_view k_own_frame_marker = "computer use";
// The label of the computer-use overlay among the program's windows.
inline constexpr std::string_view k_overlay_label = commands::k_overlay_window_label;

// "no open window matches "{name}". Call desktop_windows to see what is open, or desktop_launch to start it."
std::string no_match_text(std::string_view name);
// ""{title}" has no visible area on screen to photograph"
std::string no_visible_area_text(std::string_view title);

// The waits of bringing a minimised window back.
inline constexpr std::chrono::milliseconds k_property_poll{30};
inline constexpr std::chrono::milliseconds k_unhide_wait{400};

// This process's id, as windows carry it in _NET_WM_PID.
std::uint32_t own_pid();

// Topmost first; empty when the X11 connection cannot be opened.
std::vector<UserWindow> list_user_windows();
// The score of a window for a name already trimmed and ASCII lower-cased; 0 when it does not
// match at all.
int window_name_score(const UserWindow& window, std::string_view lowered_name);
// The best match for `name`; on equal scores the earlier (higher) window.
std::optional<UserWindow> find_window_by_name(const std::vector<UserWindow>& windows, std::string_view name);
// The window's entry in a fresh list, or nothing.
std::optional<UserWindow> window_record_by_id(std::uint32_t window);

// The root's _NET_ACTIVE_WINDOW; nothing when absent, of another format, empty or 0.
std::optional<std::uint32_t> active_window_id(const X11Connection& x);
std::optional<ActiveWindowInfo> active_window_info();

// True when the window's process (its _NET_WM_PID) is stopped, traced or a zombie.
bool window_not_responding(std::uint32_t window);
// The same test for a process id; false for 0.
bool process_not_responding(std::uint32_t pid);
// Brings a minimised window back: asks for its activation and waits until it is no longer
// hidden (at most k_unhide_wait). Does nothing for a frozen or unhidden window.
void restore_hidden_window(std::uint32_t window);
// The EWMH activation request: source indication 2, time 0, the currently active window.
Result<void> request_window_activation(std::uint32_t window);
// A format-32 ClientMessage for `window` sent to the root with SubstructureRedirect and
// SubstructureNotify, checked; an X error gives the refusal text.
Result<void> send_root_client_message(std::uint32_t window, std::string_view message_type,
                                      const std::array<std::uint32_t, 5>& data);

// The program file's name of the process, else its comm, else the class part of WM_CLASS.
std::string window_app_name(std::uint32_t window, std::uint32_t pid);

// The top shown window under a desk point, the computer-use frame looked through.
std::optional<X11Window> top_window_at_point(double x, double y);
// That window's id when it belongs to another process.
std::optional<std::uint32_t> window_at_point(double x, double y);
// Whether the top window under the point is one of this process's.
bool point_on_own_x11_window(double x, double y);
// Wayland only: whether one of the program's windows (the overlay aside) is showing, and with
// `focused_only` also holds the focus. True while the application is not there yet.
bool own_window_showing(shell::App* app, bool focused_only);

// The key's value when it is a text, trimmed; nothing when missing, not a text or blank.
std::optional<std::string> json_arg_text(const nlohmann::json& args, std::string_view key);
// A left click step that names a control, or nothing.
std::optional<ElementTarget> element_click_target(const nlohmann::json& step);
// `role "name"`, or `role (id X)` for a nameless control with an id, and " [disabled]".
std::string describe_control(const ListedControl& control);

}  // namespace brind::desktop
