#pragma once
// Copies of the program meeting on one desktop: the hand-over to a replaced program file,
// the second-start callback, the two note watchers, the started-in-tray decision and the
// small update commands the page calls around an update.

#include "app/process_values.hpp"
#include "commands/dispatcher.hpp"
#include "platform/result.hpp"

#include <atomic>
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
namespace brind::shell {
class App;
}

namespace brind::app {

// Whether the command line `args` holds `flag` itself.
bool has_arg(const std::vector<std::string>& args, std::string_view flag);
// `line` and a newline on standard error, flushed at once.
void print_err(const std::string& line);

// Both watchers look at the notes once per interval.
inline constexpr std::chrono::milliseconds k_note_watch_interval{1000};
// The show-window watcher's hand-over: five attempts, 2 s before the first, 3 s before each
// later one.
inline constexpr int k_handover_attempts = 5;
inline constexpr std::chrono::milliseconds k_handover_first_wait{2000};
inline constexpr std::chrono::milliseconds k_handover_later_wait{3000};
// A new copy that is not alive this long after its start counts as a failed hand-over.
inline constexpr std::chrono::milliseconds k_handover_grace{2000};
inline constexpr std::chrono::milliseconds k_handover_grace_poll{50};
// Note ages, in wall-clock milliseconds.
inline constexpr std::uint64_t k_update_restart_stale_ms = 900'000;
inline constexpr std::uint64_t k_quit_note_fresh_ms = 120'000;
inline constexpr std::uint64_t k_show_request_fresh_ms = 60'000;

// Whether this copy started hidden in the tray: false when an update of another copy
// started it (its update-restart note is honoured once per process), else the hand-off
// note's value under --control-handoff, else whether --tray was given. The update-restart
// note is read in `data_dir`; without a data folder there is none.
bool started_in_tray_flag(const StartValues& start, const std::optional<std::filesystem::path>& data_dir);

// Reads update-restart.json in `data_dir` and decides whether it is honoured (another
// process, another version, not stale); deletes it when it does not parse, is stale or is
// honoured. The once-per-process reading behind started_in_tray_flag.
bool read_update_restart_note_in(const std::filesystem::path& data_dir, std::uint64_t now_ms,
                                 std::uint32_t own_pid, std::string_view own_version);

// Where a hand-over goes and how long the new copy must live to count as started.
struct HandoverTarget {
    std::filesystem::path program;
    std::filesystem::path data_dir;
    // The single-instance bus name to release while the new copy starts (and to take back
    // when it fails); empty for none.
    std::string bus_name;
    std::chrono::milliseconds grace = k_handover_grace;
};

// Starts `target.program` with --control-handoff after leaving handoff.json {pid, tray}.
// Refused unless the file's SHA-256 digest is the one a verified update recorded for that
// path. Succeeds only when the new copy is still alive after the grace; otherwise
// handoff.json is removed, the bus name taken back, and the error is
// "the copy on disk could not be started" (over the reason).
Result<void> hand_over_to(const HandoverTarget& target, bool tray);
// hand_over_to for this process: the program file recorded at start, the data folder
// `data_dir` and the application's bus name.
Result<void> hand_over_to_program_file(const std::filesystem::path& data_dir, bool tray);

// The single-instance callback: a later start of the program handed its arguments (program
// name first) and working folder to this copy; the start values of `services` hold this
// copy's program file time. Without a data folder there is no hand-over: the window shows.
void second_copy_started(shell::App& app, const commands::Services& services, std::vector<std::string> args,
                         std::string cwd);

// One look at show-window.json: read, delete, and answer whether the window is to be shown.
bool take_show_request(const std::filesystem::path& data_dir, std::uint64_t now_ms);
// One look at quit-for-update.json (left in place): whether this copy is to close.
bool quit_note_closes(const std::filesystem::path& data_dir, std::uint64_t now_ms, std::uint32_t own_pid,
                      std::uint64_t start_ms);

// What the watchers act on; the process's own by default, replaceable in tests.
struct WatchHooks {
    std::filesystem::path data_dir;
    std::optional<FileTime> time_at_start;
    std::function<std::optional<FileTime>()> file_time;
    std::function<Result<void>(bool tray)> hand_over;
    std::function<void()> show_window;
    std::function<void(int status)> exit;
    std::atomic<bool>* handover_started = nullptr;
    const runtime::CancelFlag* stop = nullptr;  // ends the loop at its next wait
};
WatchHooks process_watch_hooks(shell::App& app, const StartValues& start, const std::filesystem::path& data_dir);

// Thread bodies. They return only when they asked the application to exit (or `stop`).
void watch_show_window_requests(const WatchHooks& hooks);
void watch_quit_for_update(const WatchHooks& hooks, std::uint32_t own_pid, std::uint64_t start_ms);
void control_handoff_helper(const StartValues& start, const std::filesystem::path& data_dir);

// Setup-sequence steps: each starts its thread once per process, from the start values and
// the data folder of `services`; without a data folder there are no notes to watch and the
// step only says so in the start-up log.
void start_show_window_watcher(shell::App& app, const commands::Services& services);
void start_quit_for_update_watcher(shell::App& app, const commands::Services& services, std::uint32_t pid,
                                   std::uint64_t start_ms);
void start_control_handoff_helper(shell::App& app, const commands::Services& services);

// update_starting, prepare_update_install, update_self_install, mac_temporary_place.
void register_note_handlers(commands::Dispatcher& dispatcher);

}  // namespace brind::app
