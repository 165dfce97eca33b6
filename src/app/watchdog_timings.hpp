#pragma once
// The periods and limits of the watchdogs: named constants, gathered in WatchdogTimings. The
// program takes them at start (StartValues::watchdog) and hands them to the watchdogs, so a
// test shortens them through what it starts the program or the watchdogs with.

#include <chrono>
#include <cstdint>

namespace brind::app {

using std::chrono::milliseconds;

inline constexpr milliseconds k_ui_watchdog_tick{2'000};
inline constexpr milliseconds k_ui_tick_jump{6'000};         // a longer gap: suspend or clock jump
inline constexpr milliseconds k_stale_beat_limit{15'000};
inline constexpr milliseconds k_never_beat_limit{30'000};
inline constexpr milliseconds k_action_spacing{8'000};       // between the later reloads
inline constexpr milliseconds k_ui_probe_limit{5'000};
inline constexpr milliseconds k_beat_settle{500};
inline constexpr milliseconds k_window_query_limit{5'000};  // asking the main thread whether "main" is shown
inline constexpr milliseconds k_main_watchdog_tick{1'000};
inline constexpr milliseconds k_main_tick_jump{5'000};
inline constexpr milliseconds k_main_probe_limit{120'000};
inline constexpr milliseconds k_stall_threshold{2'000};
inline constexpr std::uint64_t k_restart_note_max_age_ms = 300'000;

struct WatchdogTimings {
    milliseconds ui_tick = k_ui_watchdog_tick;
    milliseconds ui_tick_jump = k_ui_tick_jump;
    milliseconds stale_limit = k_stale_beat_limit;
    milliseconds never_beat_limit = k_never_beat_limit;
    milliseconds action_spacing = k_action_spacing;
    milliseconds ui_probe_limit = k_ui_probe_limit;
    milliseconds beat_settle = k_beat_settle;
    milliseconds window_query_limit = k_window_query_limit;
    milliseconds main_tick = k_main_watchdog_tick;
    milliseconds main_tick_jump = k_main_tick_jump;
    milliseconds main_probe_limit = k_main_probe_limit;
    milliseconds stall_threshold = k_stall_threshold;
};

}  // namespace brind::app
