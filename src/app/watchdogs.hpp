#pragma once
// Keeping the page in window "main" usable: the page's heartbeat (ui_beat), the UI watchdog
// that reloads a page that stopped beating (and ends its renderer when a reload does not get
// through), the main-thread watchdog that times the event loop's answers, the recovery log
// both write, and the page-load handler.
//
// Every period and limit is a named constant (app/watchdog_timings.hpp); the watchdogs read
// them from their host, which takes them from the start values, so tests can shorten them.
// Every wait goes through runtime::clock().

#include "app/watchdog_timings.hpp"
#include "commands/dispatcher.hpp"
#include "platform/result.hpp"
#include "shell/shell.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::runtime {
class CancelFlag;
}

namespace brind::app {

inline constexpr std::size_t k_recovery_log_max_lines = 50;
inline constexpr std::size_t k_recovery_log_default_count = 3;
inline constexpr std::size_t k_recovery_log_max_count = 10;

// The health numbers the page sends with each beat; missing fields read as 0 / false.
struct PageStats {
    std::uint32_t heap_mb = 0;
    std::uint32_t nodes = 0;
    std::uint32_t segments = 0;
    bool running = false;
    std::uint32_t worst_gap_ms = 0;
    bool operator==(const PageStats&) const = default;
};
// An object keyed heapMb, nodes, segments, running, worstGapMs (other keys ignored), or an
// array of up to five values in that order. The error is the bare mismatch text.
Result<PageStats> parse_page_stats(const nlohmann::json& value);

struct PageState {
    std::optional<std::string> chat;
    std::optional<std::string> project;
    PageStats stats;
};

// What the page asks for after a reload: the chat it showed and whether its run goes on.
struct RecoveryNote {
    std::optional<std::string> chat;
    std::optional<std::string> project;
    bool running = false;
    bool restarted = false;  // from hang-restart.json rather than from the UI watchdog
    bool operator==(const RecoveryNote&) const = default;
};

// hang-restart.json: left by whatever restarted the program after a hang.
struct RestartNote {
    std::uint64_t at = 0;
    std::optional<std::string> project;
    std::optional<std::string> chat;
};
Result<RestartNote> parse_restart_note(std::string_view text);

// The beat: stores the time, clears the reload-tried flag, replaces chat and project and,
// when given, the stats.
void record_beat(std::optional<std::string> chat, std::optional<std::string> project,
                 std::optional<PageStats> stats);
std::uint64_t last_beat_ms();  // 0: the page never beat
std::uint64_t beat_count();    // beats recorded so far; tells two beats of one millisecond apart
PageState page_state();

void set_recovery_note(RecoveryNote note);
std::optional<RecoveryNote> take_recovery_note();

struct HostStalls {
    std::uint64_t count = 0;
    std::uint64_t worst_ms = 0;
};
// Reads and resets the stall counters.
HostStalls take_host_stalls();

// recoveries.log in the data folder: one compact JSON object per line, newest 50 kept.
std::filesystem::path recovery_log_path(const std::filesystem::path& data_dir);
// Silent on every failure (and without a data folder); appends from several threads are
// serialised.
void append_recovery_log(const std::optional<std::filesystem::path>& data_dir, const nlohmann::json& line);
// The last min(count, 10) lines that parse, oldest first.
std::vector<nlohmann::json> read_recovery_log(const std::filesystem::path& data_dir, std::size_t count);
// Size in KiB of the stored chat file "…__{chat}.json" in the data folder's threads folder.
std::optional<std::uint64_t> chat_thread_size_kb(const std::optional<std::filesystem::path>& data_dir,
                                                 const std::optional<std::string>& chat);

// What the watchdogs ask of the desktop and of the runs. shell_watchdog_host() supplies the
// real one; tests may hand in their own.
struct MainThreadProbe {
    bool answered = false;
    milliseconds elapsed{0};   // posting to the arrival, monotonic
    bool window_shown = false;  // "main" visible and not minimised, as the main thread saw it
};
struct WatchdogHost {
    // Asked of the main thread with a limit; nothing when it did not answer in time.
    std::function<std::optional<bool>()> main_window_shown;
    // The last answer the main thread gave (never waits); asks for a fresh one.
    std::function<bool()> main_window_shown_cached;
    std::function<MainThreadProbe(milliseconds limit)> probe_main_thread;
    // Posted to the main thread, where they act only while no beat came after the ones the
    // decision saw (`seen_beats`, the beat_count() of then): a beat that got through in the
    // meantime means the page is alive.
    std::function<void(std::uint64_t seen_beats)> reload_main_page;
    std::function<void(std::uint64_t seen_beats)> end_page_renderers;
    std::function<bool(const std::string& chat)> run_is_active;
    std::function<bool()> any_run_active;
    // The application version the recovery log lines name.
    std::string version;
    // The data folder of the recovery log and the stored chats; none: nothing is logged.
    std::optional<std::filesystem::path> data_dir;
    WatchdogTimings timings;
};
// `stop` (may be null) cuts the host's waits short. The runs are those of `services` (the
// host keeps its own reference to them; none: no run is active), the version and the timings
// are its start values' and the data folder its data folder.
WatchdogHost shell_watchdog_host(shell::App& app, const runtime::CancelFlag* stop,
                                 const commands::Services& services);

// One watchdog each; tick() is one period's work after its sleep.
class UiWatchdog {
public:
    UiWatchdog(WatchdogHost host, const runtime::CancelFlag* stop = nullptr);
    void tick();

private:
    // The parts of a tick: the window question, a page that never beat, and the reactions to
    // a page whose beats stopped.
    bool window_shown();
    void watch_page_that_never_beat(std::uint64_t now, std::uint64_t gap, std::uint64_t beats);
    void act_after_reload(std::uint64_t now, std::uint64_t beats);
    void reload_stale_page(std::uint64_t now, std::uint64_t stale, std::uint64_t beats);

    WatchdogHost host_;
    const runtime::CancelFlag* stop_;
    std::uint64_t previous_tick_;
    std::uint64_t watch_start_ = 0;
    std::uint64_t never_beat_start_ = 0;
    bool reloaded_once_ = false;
    bool renderers_ended_ = false;
    std::uint64_t last_action_ = 0;
    // The note of the first reaction, handed out again with every later reload.
    std::optional<RecoveryNote> note_;
};

class MainThreadWatchdog {
public:
    explicit MainThreadWatchdog(WatchdogHost host);
    void tick();

private:
    WatchdogHost host_;
    std::uint64_t previous_;
};

// Setup steps. consume_restart_note turns a fresh hang-restart.json into the recovery note
// (the file is removed whatever it holds). The watchdogs run until the process ends.
void consume_restart_note(const std::optional<std::filesystem::path>& data_dir);
void start_main_thread_watchdog(shell::App& app, const commands::Services& services);
void start_ui_watchdog(shell::App& app, const commands::Services& services);

// Stops the watchdog threads and waits for them to end; clears every process-wide value.
void stop_watchdogs_for_tests();
void reset_watchdog_state_for_tests();

// ui_beat, ui_recovered, ui_recovery_log, host_stalls.
void register_watchdog_handlers(commands::Dispatcher& dispatcher);

// Every page load of every web view: logged (scheme, host and path only); when "main" starts
// loading, the browser pane is closed with the services' closer.
void handle_page_load(shell::App& app, const commands::Services& services, const std::string& label,
                      const std::string& uri, bool finished);

// The URL as it may be logged: scheme, host (and port) and path; user info, query and
// fragment dropped.
std::string loggable_url(std::string_view url);

}  // namespace brind::app
