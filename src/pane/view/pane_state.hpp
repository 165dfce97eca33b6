#pragma once
// The browser pane's process-wide state: its marks, the last place and page asked for, its
// background, the restart bookkeeping of the method facade, and what the pane's functions take
// from set-up (PaneEnv).

#include "commands/services.hpp"
#include "platform/runtime.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brind::shell {
class App;
class AppHandle;
}

namespace brind::pane {

// Labels of the pane's view and of the window it sits in.
inline constexpr const char* k_pane_label = "pane-browser";
inline constexpr const char* k_main_label = "main";

// Each mark is changed by single atomic stores or exchanges; all start false.
struct PaneMarks {
    std::atomic<bool> shown{false};      // the pane is meant to be visible
    std::atomic<bool> paused{false};     // the user holds the pane: agent input is refused
    std::atomic<bool> design{false};     // the page's design-pick mode is on
    std::atomic<bool> file_chooser_armed{false};
    std::atomic<bool> file_chooser_unavailable{false};  // arming failed once; never tried again
    std::atomic<bool> overlay_shown{false};  // the agent cursor was last shown in the page
};

// The last place and page asked for, in logical pixels of the main window.
struct PanePlacement {
    std::string url;
    double x = 0, y = 0, width = 0, height = 0;
};

struct PaneTheme {
    std::array<std::uint8_t, 3> background{};
};

class PaneState {
public:
    PaneMarks marks;
    // Serialises arming and releasing the file-chooser interception; held across the page call.
    std::mutex file_chooser_lock;
    std::atomic<bool> safe_mode{false};            // once set, every new pane uses the safe profile
    std::atomic<bool> restart_in_progress{false};  // taken by exchange
    std::atomic<unsigned> unanswered{0};           // time-outs since the last answered call

    std::optional<PanePlacement> placement() const;
    void set_placement(PanePlacement placement);
    // Only while a record exists; answers whether one did.
    bool set_bounds(double x, double y, double width, double height);
    bool set_url(std::string url);

    std::optional<PaneTheme> theme() const;
    void set_theme(std::optional<PaneTheme> theme);

    // Answers true for the first call until the claim is given back.
    bool claim_input_watch() { return !input_watch_claimed_.exchange(true); }
    // The watch's body returned: the next claim starts it again.
    void release_input_watch() { input_watch_claimed_.store(false); }

    // Back to the state at start, the input watch's claim included.
    void reset_for_tests();

private:
    mutable std::mutex placement_mutex_;  // guards placement_; never held across a pane call
    std::optional<PanePlacement> placement_;
    mutable std::mutex theme_mutex_;  // guards theme_
    std::optional<PaneTheme> theme_;
    std::atomic<bool> input_watch_claimed_{false};
};

// The process's pane state, made on first use and never destroyed.
PaneState& pane_state();

// The shop whose ordering, paying and account pages the agent never works.
inline constexpr std::string_view k_off_limits_domain = "quorvane.com";

// What the pane's functions take from set-up; a copy may travel to the pane's own threads.
struct PaneEnv {
    shell::App* app = nullptr;  // null: no window, so no pane
    std::optional<std::filesystem::path> data_dir;
    std::shared_ptr<commands::CuLook> cu_look;
    std::function<void(const shell::AppHandle&)> run_input_watch;
    // A line for the start-up log; empty: not written.
    std::function<void(std::string_view)> log;
    // A setting of the build; tests point it at their own server.
    std::string off_limits_domain = std::string(k_off_limits_domain);
    // The stop flag of the run an agent action belongs to; null outside a run. Pauses wake on
    // it and no page call is made once it is raised.
    runtime::CancelToken stop;

    bool stopped() const { return stop && stop->raised(); }
};

// The environment of `services`, with `log` for the start-up log.
PaneEnv pane_env(const commands::Services& services, std::function<void(std::string_view)> log = {});

}  // namespace brind::pane
