#pragma once
// What the desktop module needs of the rest of the program, built once at set-up (or by a
// test) and handed down: the application, the data folder, the application state and the
// look of the agent's cursor. Later parts of the module add the functions they need here.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/display/screen_capture.hpp"

namespace brind::shell {
class App;
}
namespace brind::state {
struct AppState;
}
namespace brind::commands {
struct Services;
class CuLook;
}  // namespace brind::commands

namespace brind::desktop {

struct DesktopEnv {
    shell::App* app = nullptr;  // absent without a window
    std::optional<std::filesystem::path> data_dir;
    std::shared_ptr<state::AppState> state;
    std::shared_ptr<commands::CuLook> cu_look;
    // Whether the watched part of the desk changed since the last picture; the reaction wait
    // after a click asks it. desktop_env fills it with the change test; empty, only the active
    // window tells a reaction.
    std::function<bool()> picture_changed;
    // The screen-capture facility: the monitors and the pixels of one. Empty: the X server's.
    std::function<Result<std::vector<MonitorInfo>>()> monitors;
    std::function<Result<images::RgbImage>(const MonitorInfo&)> capture_monitor;
    // Raises the stop flag of every agent run; set-up fills it. Empty: no run is stopped.
    std::function<void()> stop_all_runs;
    // A line for the start-up log (written only while that log is on); empty: not written.
    std::function<void(std::string_view)> startup_log;
    // Starts the Escape watch's thread unless it runs; set-up hands the browser pane's starter.
    // Empty: nothing is started.
    std::function<void()> start_input_watch;
};

DesktopEnv desktop_env(const commands::Services& services);
// `env` with picture_changed answering from the change test of the desk pictures.
DesktopEnv with_change_test(DesktopEnv env);

// Raised once the computer-use overlay's page has painted, lowered when a new overlay window is
// made. Pointer moves glide only while it is up (and computer use is engaged).
extern std::atomic<bool> overlay_page_ready;

// Ends a computer-use session: lets go of the keys, buttons and spare keycodes the agent
// still holds, hides the overlay (its page counts as not ready until it paints again), shows
// a pointer hidden for it again, shows the main window again when it stepped aside for the
// pictures and lowers the computer-use flag. Reports nothing; every step
// is clean-up.
void restore_after_computer_use(const DesktopEnv& env);

}  // namespace brind::desktop
