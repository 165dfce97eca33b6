#pragma once
// The tray icon with its two items, and the late check that shows window "main" when the
// page never did.

#include "platform/result.hpp"
#include "shell/shell.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::app {

inline constexpr std::string_view k_tray_tooltip = "BRINDLEMARSH - closing the window keeps it running here";
inline constexpr std::string_view k_tray_open_id = "open";
inline constexpr std::string_view k_tray_open_text = "Open BRINDLEMARSH";
inline constexpr std::string_view k_tray_quit_id = "quit";
inline constexpr std::string_view k_tray_quit_text = "Quit BRINDLEMARSH";
inline constexpr std::chrono::milliseconds k_late_window_check{8'000};
// The strip along a window's top edge that must lie on some monitor for it to be reachable.
inline constexpr int k_title_band_px = 40;

// Builds the tray when the application has a default icon (none: no tray, success). A
// failure is returned for the log; the program goes on without a tray.
Result<void> build_tray(shell::App& app);

// A tray menu item chosen, by exact id: "open" shows the window, "quit" exits with 0.
void on_tray_menu_event(shell::App& app, std::string_view item_id);

// A click on the icon itself; only a released left click shows the window.
struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave } kind = Kind::click;
    enum class Button { left, right, middle } button = Button::left;
    enum class State { up, down } state = State::up;
    int x = 0, y = 0;
};
void on_tray_icon_event(shell::App& app, const TrayIconEvent& event);

// True when some monitor overlaps the 40-pixel band along the window's top edge.
bool title_band_on_a_monitor(const shell::WindowBounds& window, const std::vector<shell::Monitor>& monitors);

// How long the late window check waits for the shell to say whether the tray is shown.
inline constexpr std::chrono::milliseconds k_tray_question_limit{5'000};

// Main thread, once the wait is over: shows window "main" if it is hidden (show only). A copy
// started in the tray is left hidden only while the desktop shows the tray icon, which is then
// the way back to the window. The shell is asked that without blocking; its answer, or no
// answer within k_tray_question_limit (no tray), decides once.
void check_main_window_late(shell::App& app, bool started_in_tray);
// Unless the page showed it: after 8 s, the check above on the main thread. The wait holds
// nothing of `app` but a handle: nothing runs when the application is gone by then.
struct StartValues;
// The update-restart note that decides whether this copy started in the tray is read in
// `data_dir`.
void start_show_main_window_later(shell::App& app, const StartValues& start,
                                  const std::optional<std::filesystem::path>& data_dir);

}  // namespace brind::app
