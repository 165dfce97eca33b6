#include "app/watchdogs.hpp"

#include "agent/run/run_registry.hpp"
#include "app/notes.hpp"
#include "app/process_values.hpp"
#include "app/startup_log.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "threads/thread_keys.hpp"
#include "ui/app_config.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>

namespace brind::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// --- process-wide values -------------------------------------------------------------

std::atomic<std::uint64_t> g_last_beat{0};
std::atomic<bool> g_reload_tried{false};
std::atomic<std::uint64_t> g_beat_count{0};

std::mutex g_page_mutex;
PageState g_page;

std::mutex g_note_mutex;
std::optional<RecoveryNote> g_note;

std::atomic<std::uint64_t> g_stall_count{0};
std::atomic<std::uint64_t> g_worst_stall{0};

// Whether "main" was visible and not minimised, as the main thread last saw it.
std::atomic<bool> g_shown_cache{false};
std::atomic<bool> g_shown_refresh_pending{false};

// Both watchdogs append to recoveries.log; each append rewrites the whole file.
std::mutex g_log_mutex;

// The watchdog threads: a stop flag for tests, and how many are still running.
std::mutex g_threads_mutex;
runtime::CancelToken g_stop;
std::atomic<int> g_running{0};

runtime::CancelToken stop_token() {
    std::lock_guard lock(g_threads_mutex);
    if (!g_stop) g_stop = runtime::make_cancel_token();
    return g_stop;
}

std::uint64_t wall_now() { return runtime::clock().wall_ms(); }
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }
std::uint64_t ms(milliseconds d) { return static_cast<std::uint64_t>(d.count()); }

Json last_beat_json(const PageStats& s, bool with_gap) {
    Json j = {{"heapMb", s.heap_mb}, {"nodes", s.nodes}, {"running", s.running}, {"segments", s.segments}};
    if (with_gap) j["worstGapMs"] = s.worst_gap_ms;
    return j;
}

Json chat_kb_json(const std::optional<fs::path>& data_dir, const std::optional<std::string>& chat) {
    auto kb = chat_thread_size_kb(data_dir, chat);
    return kb ? Json(*kb) : Json(nullptr);
}

Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

std::vector<std::string> non_blank_lines(const std::string& content) {
    std::vector<std::string> lines;
    for (std::string_view line : text::split(content, "\n"))
        if (!text::trim(line).empty()) lines.emplace_back(line);
    return lines;
}

Result<std::optional<std::string>> opt_string(const Json& v) {
    if (v.is_null()) return std::optional<std::string>();
    return std::optional<std::string>(TRY(json::read_string(v)));
}

// --- the real host ---------------------------------------------------------------------

struct ProbeShared {
    runtime::CancelFlag done;
    std::atomic<bool> arrived{false};
    std::atomic<bool> shown{false};
    std::atomic<std::int64_t> arrived_ms{0};  // monotonic, relative to the start
};

bool shown_on_main(shell::App& app) {
    bool shown = app.window_visible(ui::k_main_window) == std::optional<bool>(true) &&
                 app.window_minimized(ui::k_main_window) == std::optional<bool>(false);
    g_shown_cache.store(shown);
    return shown;
}

// An application gone by the time the probe reaches the main loop does not answer it.
MainThreadProbe probe_main(const shell::AppHandle& app, milliseconds limit, const runtime::CancelFlag* stop) {
    auto shared = std::make_shared<ProbeShared>();
    const auto start = runtime::clock().mono();
    app.post([shared, start](shell::App& a) {
        shared->shown.store(shown_on_main(a));
        auto at = std::chrono::duration_cast<milliseconds>(runtime::clock().mono() - start);
        shared->arrived_ms.store(at.count());
        shared->arrived.store(true);
        shared->done.raise();
    });
    {
        // A stop cuts the wait short; the probe then counts as unanswered.
        runtime::CancelCallback wake(stop, [shared] { shared->done.raise(); });
        runtime::clock().sleep_for(limit, &shared->done);
    }
    MainThreadProbe out;
    out.answered = shared->arrived.load() && (!stop || !stop->raised());
    if (out.answered) {
        out.elapsed = milliseconds(shared->arrived_ms.load());
        out.window_shown = shared->shown.load();
        // An answer that came after the limit (between the wake and here) is not in time.
        if (out.elapsed > limit) out.answered = false;
    }
    return out;
}

// --- the log lines ----------------------------------------------------------------------

void log_never_beat(const WatchdogHost& host, std::uint64_t now, std::uint64_t silent) {
    append_recovery_log(host.data_dir, Json{{"at", now}, {"neverBeatS", silent / 1000}, {"version", host.version}});
}

}  // namespace

// --- timings and the beat ------------------------------------------------------------------


Result<PageStats> parse_page_stats(const nlohmann::json& value) {
    PageStats s;
    if (value.is_array()) {
        if (value.size() > 5)
            return fail("invalid length " + std::to_string(value.size()) +
                        ", expected struct PageStats with 5 elements");
        const std::size_t n = value.size();
        if (n > 0) s.heap_mb = TRY(json::read_u32(value[0]));
        if (n > 1) s.nodes = TRY(json::read_u32(value[1]));
        if (n > 2) s.segments = TRY(json::read_u32(value[2]));
        if (n > 3) s.running = TRY(json::read_bool(value[3]));
        if (n > 4) s.worst_gap_ms = TRY(json::read_u32(value[4]));
        return s;
    }
    auto rec = TRY(json::RecordReader::open(value, "PageStats"));
    s.heap_mb = TRY(rec.or_default<std::uint32_t>("heapMb", json::read_u32, 0));
    s.nodes = TRY(rec.or_default<std::uint32_t>("nodes", json::read_u32, 0));
    s.segments = TRY(rec.or_default<std::uint32_t>("segments", json::read_u32, 0));
    s.running = TRY(rec.or_default<bool>("running", json::read_bool, false));
    s.worst_gap_ms = TRY(rec.or_default<std::uint32_t>("worstGapMs", json::read_u32, 0));
    return s;
}

Result<RestartNote> parse_restart_note(std::string_view text) {
    static constexpr NoteField fields[] = {{"at", true}, {"project", false}, {"chat", false}};
    auto values = TRY(read_note_fields(text, fields, "RestartNote"));
    RestartNote note;
    note.at = TRY(json::read_u64(values[0]));
    note.project = TRY(opt_string(values[1]));
    note.chat = TRY(opt_string(values[2]));
    return note;
}

void record_beat(std::optional<std::string> chat, std::optional<std::string> project,
                 std::optional<PageStats> stats) {
    g_last_beat.store(wall_now());
    g_beat_count.fetch_add(1);
    g_reload_tried.store(false);
    std::lock_guard lock(g_page_mutex);
    g_page.chat = std::move(chat);
    g_page.project = std::move(project);
    if (stats) g_page.stats = *stats;
}

std::uint64_t last_beat_ms() { return g_last_beat.load(); }
std::uint64_t beat_count() { return g_beat_count.load(); }

PageState page_state() {
    std::lock_guard lock(g_page_mutex);
    return g_page;
}

void set_recovery_note(RecoveryNote note) {
    std::lock_guard lock(g_note_mutex);
    g_note = std::move(note);
}

std::optional<RecoveryNote> take_recovery_note() {
    std::lock_guard lock(g_note_mutex);
    return std::exchange(g_note, std::nullopt);
}

HostStalls take_host_stalls() {
    HostStalls out;
    out.count = g_stall_count.exchange(0);
    out.worst_ms = g_worst_stall.exchange(0);
    return out;
}

// --- recoveries.log ----------------------------------------------------------------------

fs::path recovery_log_path(const fs::path& data_dir) { return data_dir / "recoveries.log"; }

void append_recovery_log(const std::optional<fs::path>& data_dir, const nlohmann::json& line) {
    if (!data_dir) return;
    const fs::path path = recovery_log_path(*data_dir);
    std::lock_guard lock(g_log_mutex);
    std::string content;
    if (auto read = files::read_file(path)) content = std::move(*read);
    std::vector<std::string> lines = non_blank_lines(content);
    lines.push_back(json::to_compact(line));

    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::size_t first = lines.size() > k_recovery_log_max_lines ? lines.size() - k_recovery_log_max_lines : 0;
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i) {
        out += lines[i];
        out += '\n';
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::write(fd, out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

std::vector<nlohmann::json> read_recovery_log(const fs::path& data_dir, std::size_t count) {
    const std::size_t n = std::min(count, k_recovery_log_max_count);
    std::vector<Json> out;
    if (n == 0) return out;
    std::string content;
    {
        std::lock_guard lock(g_log_mutex);
        if (auto read = files::read_file(recovery_log_path(data_dir))) content = std::move(*read);
    }
    std::vector<std::string> lines = non_blank_lines(content);
    std::size_t first = lines.size() > n ? lines.size() - n : 0;
    for (std::size_t i = first; i < lines.size(); ++i)
        if (auto parsed = json::parse_strict(lines[i])) out.push_back(std::move(*parsed));
    return out;
}

std::optional<std::uint64_t> chat_thread_size_kb(const std::optional<fs::path>& data_dir,
                                                 const std::optional<std::string>& chat) {
    if (!data_dir || !chat) return std::nullopt;
    const std::string suffix =
        std::string(threads::k_key_separator) + *chat + std::string(threads::k_chat_file_suffix);
    std::error_code ec;
    fs::directory_iterator it(*data_dir / threads::k_threads_folder, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        std::string name = text::lossy_utf8(it->path().filename().string());
        if (!name.ends_with(suffix)) continue;
        std::error_code size_ec;
        auto size = fs::file_size(it->path(), size_ec);
        if (size_ec) continue;
        return static_cast<std::uint64_t>(size) >> 10;
    }
    return std::nullopt;
}

// --- the host ----------------------------------------------------------------------------

WatchdogHost shell_watchdog_host(shell::App& app, const runtime::CancelFlag* stop,
                                 const commands::Services& services) {
    // The watchdog threads may outlive the application: they reach it only through the handle.
    shell::AppHandle a(app);
    WatchdogHost host;
    host.probe_main_thread = [a, stop](milliseconds limit) { return probe_main(a, limit, stop); };
    const StartValues& start = start_values(services);
    host.main_window_shown = [a, stop, limit = start.watchdog.window_query_limit]() -> std::optional<bool> {
        MainThreadProbe p = probe_main(a, limit, stop);
        if (!p.answered) return std::nullopt;
        return p.window_shown;
    };
    host.main_window_shown_cached = [a] {
        // At most one refresh waits on the main thread at a time, so a stalled loop does not
        // collect a queue of them.
        if (!g_shown_refresh_pending.exchange(true))
            a.post([](shell::App& app) {
                shown_on_main(app);
                g_shown_refresh_pending.store(false);
            });
        return g_shown_cache.load();
    };
    host.reload_main_page = [a](std::uint64_t seen) {
        a.post([seen](shell::App& app) {
            if (g_beat_count.load() == seen) app.window_reload(ui::k_main_window);
        });
    };
    host.end_page_renderers = [a](std::uint64_t seen) {
        a.post([seen](shell::App& app) {
            if (g_beat_count.load() == seen) app.terminate_web_process(ui::k_main_window);
        });
    };
    host.run_is_active = [runs = services.runs](const std::string& chat) {
        return runs && runs->run_is_active(chat);
    };
    host.any_run_active = [runs = services.runs] { return runs && runs->any_run_active(); };
    host.version = start.version;
    host.data_dir = services.data_dir;
    host.timings = start.watchdog;
    return host;
}

// --- the UI watchdog ---------------------------------------------------------------------

UiWatchdog::UiWatchdog(WatchdogHost host, const runtime::CancelFlag* stop)
    : host_(std::move(host)), stop_(stop), previous_tick_(wall_now()) {}

// A main thread that does not answer holds the page's beats back as well, and whatever we
// posted would only run once it is free again, when the page may well be fine: such a tick
// counts like a hidden window, and the watch starts over once the main thread answers.
bool UiWatchdog::window_shown() { return host_.main_window_shown() == std::optional<bool>(true); }

// A page that has not beaten once: reloaded once when it stays silent on a visible window.
void UiWatchdog::watch_page_that_never_beat(std::uint64_t now, std::uint64_t gap, std::uint64_t beats) {
    const WatchdogTimings& t = host_.timings;
    if (gap > ms(t.ui_tick_jump) || !window_shown()) {
        never_beat_start_ = 0;
        return;
    }
    if (never_beat_start_ == 0) {
        never_beat_start_ = now;
        return;
    }
    const std::uint64_t silent = since(now, never_beat_start_);
    if (silent < ms(t.never_beat_limit)) return;
    log_never_beat(host_, now, silent);
    startup_log("watchdog: the page never beat on a visible window - reloading it once");
    host_.reload_main_page(beats);
    reloaded_once_ = true;
    watch_start_ = 0;
}

// An earlier reload brought no beat: the page's renderers are ended once, then it is reloaded
// again, no sooner than the spacing of actions allows.
void UiWatchdog::act_after_reload(std::uint64_t now, std::uint64_t beats) {
    if (since(now, last_action_) < ms(host_.timings.action_spacing)) return;
    if (renderers_ended_) {
        startup_log("watchdog: still no beat - reloading again");
    } else {
        startup_log("watchdog: the reload did not get through - ending the page's renderers");
        host_.end_page_renderers(beats);
    }
    renderers_ended_ = true;
    // A page that came up after the first reload may have taken the note and is ended
    // now, before it beat: the page that comes next must still find the chat it showed.
    if (note_) {
        note_->running = note_->chat && host_.run_is_active(*note_->chat);
        set_recovery_note(*note_);
    }
    host_.reload_main_page(beats);
    last_action_ = now;
}

// First reaction: look once more whether a beat is only late. A main thread that stopped
// answering since the window question is a stall, not a frozen page. A frozen page is logged
// and reloaded with a note of the chat it showed.
void UiWatchdog::reload_stale_page(std::uint64_t now, std::uint64_t stale, std::uint64_t beats) {
    const WatchdogTimings& t = host_.timings;
    if (!host_.probe_main_thread(t.ui_probe_limit).answered) {
        watch_start_ = 0;
        return;
    }
    runtime::clock().sleep_for(t.beat_settle, stop_);
    if (g_beat_count.load() != beats) return;

    PageState page = page_state();
    const bool run_still_going = page.chat && host_.run_is_active(*page.chat);
    const bool any_run = host_.any_run_active();
    const std::uint64_t silent_s = stale / 1000;
    append_recovery_log(host_.data_dir, Json{{"anyRun", any_run},
                                             {"at", now},
                                             {"chatKb", chat_kb_json(host_.data_dir, page.chat)},
                             {"lastBeat", last_beat_json(page.stats, true)},
                             {"mainThreadAnswered", true},
                             {"runStillGoing", run_still_going},
                             {"silentS", silent_s},
                             {"version", host_.version}});
    startup_log("watchdog: no beat for " + std::to_string(silent_s) +
                "s on a visible window (main thread answers) - reloading it, the run keeps going");
    note_ = RecoveryNote{page.chat, page.project, run_still_going, false};
    set_recovery_note(*note_);
    g_reload_tried.store(true);
    renderers_ended_ = false;
    host_.reload_main_page(beats);
    last_action_ = now;
}

void UiWatchdog::tick() {
    const WatchdogTimings& t = host_.timings;
    const std::uint64_t now = wall_now();
    const std::uint64_t gap = since(now, previous_tick_);
    previous_tick_ = now;
    const std::uint64_t beats = g_beat_count.load();
    const std::uint64_t beat = g_last_beat.load();

    if (beat == 0) {
        watch_start_ = 0;
        if (!reloaded_once_) watch_page_that_never_beat(now, gap, beats);
        return;
    }

    if (!window_shown()) {
        watch_start_ = 0;
        return;
    }
    if (gap > ms(t.ui_tick_jump) || watch_start_ == 0) {
        watch_start_ = now;
        return;
    }
    const std::uint64_t stale = since(now, std::max(watch_start_, beat));
    if (stale < ms(t.stale_limit)) return;

    if (g_reload_tried.load()) {
        act_after_reload(now, beats);
        return;
    }
    reload_stale_page(now, stale, beats);
}

// --- the main-thread watchdog ------------------------------------------------------------

MainThreadWatchdog::MainThreadWatchdog(WatchdogHost host) : host_(std::move(host)), previous_(wall_now()) {}

void MainThreadWatchdog::tick() {
    const WatchdogTimings& t = host_.timings;
    const std::uint64_t now = wall_now();
    const std::uint64_t gap = since(now, previous_);
    previous_ = now;
    if (gap > ms(t.main_tick_jump)) return;
    // The cached answer: asking the main thread here would absorb the very stall the probe
    // is there to measure.
    if (!host_.main_window_shown_cached()) return;
    MainThreadProbe probe = host_.probe_main_thread(t.main_probe_limit);
    if (!probe.answered) return;
    previous_ = wall_now();
    const std::uint64_t elapsed = ms(probe.elapsed);
    if (elapsed < ms(t.stall_threshold)) return;

    g_stall_count.fetch_add(1);
    std::uint64_t worst = g_worst_stall.load();
    while (elapsed > worst && !g_worst_stall.compare_exchange_weak(worst, elapsed)) {
    }
    PageState page = page_state();
    append_recovery_log(host_.data_dir, Json{{"at", wall_now()},
                                             {"chatKb", chat_kb_json(host_.data_dir, page.chat)},
                             {"hostStallMs", elapsed},
                             {"lastBeat", last_beat_json(page.stats, false)},
                             {"version", host_.version}});
}

// --- setup steps -------------------------------------------------------------------------

void consume_restart_note(const std::optional<fs::path>& data_dir) {
    if (!data_dir) return;
    const std::uint64_t now = wall_now();
    const fs::path path = *data_dir / "hang-restart.json";
    auto content = files::read_file(path);
    if (!content) return;
    std::error_code ec;
    fs::remove(path, ec);
    auto note = parse_restart_note(*content);
    if (!note) return;
    if (since(now, note->at) > k_restart_note_max_age_ms) return;
    set_recovery_note({note->chat, note->project, false, true});
}

namespace {

UiWatchdog make_watchdog(std::type_identity<UiWatchdog>, WatchdogHost host, const runtime::CancelFlag* stop) {
    return UiWatchdog(std::move(host), stop);
}
MainThreadWatchdog make_watchdog(std::type_identity<MainThreadWatchdog>, WatchdogHost host,
                                 const runtime::CancelFlag*) {
    return MainThreadWatchdog(std::move(host));
}

template <typename Watchdog>
void start_watchdog(shell::App& app, const commands::Services& services, std::string name,
                    milliseconds WatchdogTimings::*period) {
    runtime::CancelToken stop = stop_token();
    WatchdogHost host = shell_watchdog_host(app, stop.get(), services);
    g_running.fetch_add(1);
    const milliseconds every = host.timings.*period;
    bool started = runtime::spawn_thread(std::move(name), [host = std::move(host), stop, every]() mutable {
        Watchdog watchdog = make_watchdog(std::type_identity<Watchdog>{}, std::move(host), stop.get());
        while (!runtime::clock().sleep_for(every, stop.get())) watchdog.tick();
        g_running.fetch_sub(1);
    });
    if (!started) {
        g_running.fetch_sub(1);
        startup_log("watchdog: failed to spawn thread");
    }
}

}  // namespace

void start_main_thread_watchdog(shell::App& app, const commands::Services& services) {
    start_watchdog<MainThreadWatchdog>(app, services, "main-watchdog", &WatchdogTimings::main_tick);
}

void start_ui_watchdog(shell::App& app, const commands::Services& services) {
    start_watchdog<UiWatchdog>(app, services, "ui-watchdog", &WatchdogTimings::ui_tick);
}

void stop_watchdogs_for_tests() {
    runtime::CancelToken stop;
    {
        std::lock_guard lock(g_threads_mutex);
        stop = std::exchange(g_stop, nullptr);
    }
    if (stop) stop->raise();
    runtime::CancelFlag never;
    while (g_running.load() > 0) never.wait_for(milliseconds(5));
}

void reset_watchdog_state_for_tests() {
    g_last_beat.store(0);
    g_beat_count.store(0);
    g_reload_tried.store(false);
    {
        std::lock_guard lock(g_page_mutex);
        g_page = {};
    }
    {
        std::lock_guard lock(g_note_mutex);
        g_note.reset();
    }
    g_stall_count.store(0);
    g_worst_stall.store(0);
    g_shown_cache.store(false);
    g_shown_refresh_pending.store(false);
}

// --- commands ----------------------------------------------------------------------------

}  // namespace brind::app

template <>
struct brind::commands::RecordReader<brind::app::PageStats> {
    static Result<app::PageStats> read(const nlohmann::json& value) { return app::parse_page_stats(value); }
};

namespace brind::app {
namespace {

struct UiBeatArgs {
    std::optional<std::string> chat;
    std::optional<std::string> project;
    std::optional<PageStats> stats;
    static constexpr auto fields = std::tuple{commands::field("chat", &UiBeatArgs::chat),
                                              commands::field("project", &UiBeatArgs::project),
                                              commands::field("stats", &UiBeatArgs::stats)};
};
struct RecoveryLogArgs {
    std::optional<std::uint64_t> count;
    static constexpr auto fields = std::tuple{commands::field("count", &RecoveryLogArgs::count)};
};

}  // namespace

void register_watchdog_handlers(commands::Dispatcher& dispatcher) {
    using commands::CommandContext;
    using commands::NoArgs;
    auto r = dispatcher.registrar("app");
    r.add<UiBeatArgs>("ui_beat", [](const CommandContext&, const UiBeatArgs& a) -> Result<nlohmann::ordered_json> {
        record_beat(a.chat, a.project, a.stats);
        return nlohmann::ordered_json(nullptr);
    });
    r.add<NoArgs>("ui_recovered", [](const CommandContext&, const NoArgs&) -> Result<nlohmann::ordered_json> {
        auto note = take_recovery_note();
        if (!note) return nlohmann::ordered_json(nullptr);
        nlohmann::ordered_json out;
        out["chat"] = opt_text(note->chat);
        out["project"] = opt_text(note->project);
        out["running"] = note->running;
        out["restarted"] = note->restarted;
        return out;
    });
    r.add<RecoveryLogArgs>("ui_recovery_log",
                           [](const CommandContext& ctx, const RecoveryLogArgs& a) -> Result<nlohmann::ordered_json> {
                               const fs::path data_dir = TRY(commands::need_data_dir(ctx.services()));
                               const std::size_t count = static_cast<std::size_t>(
                                   std::min<std::uint64_t>(a.count.value_or(k_recovery_log_default_count),
                                                           k_recovery_log_max_count));
                               nlohmann::ordered_json out = nlohmann::ordered_json::array();
                               for (Json& line : read_recovery_log(data_dir, count))
                                   out.push_back(nlohmann::ordered_json(std::move(line)));
                               return out;
                           });
    r.add<NoArgs>("host_stalls", [](const CommandContext&, const NoArgs&) -> Result<nlohmann::ordered_json> {
        HostStalls s = take_host_stalls();
        return nlohmann::ordered_json(Json{{"count", s.count}, {"worstMs", s.worst_ms}});
    });
}

// --- page loads ----------------------------------------------------------------------------

std::string loggable_url(std::string_view url) {
    auto cut_at = [](std::string_view s, std::string_view stops) {
        auto p = s.find_first_of(stops);
        return p == std::string_view::npos ? s : s.substr(0, p);
    };
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return std::string(cut_at(url, "?#"));
    std::string_view scheme = url.substr(0, colon + 1);
    std::string_view rest = url.substr(colon + 1);
    // data: URLs carry their whole content after the comma.
    if (text::equals_ci(scheme, "data:")) return std::string(scheme) + std::string(cut_at(rest, ",?#"));
    if (!rest.starts_with("//")) return std::string(scheme) + std::string(cut_at(rest, "?#"));
    rest.remove_prefix(2);
    std::string_view authority = cut_at(rest, "/?#");
    std::string_view path = cut_at(rest.substr(authority.size()), "?#");
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return std::string(scheme) + "//" + std::string(authority) + std::string(path);
}

void handle_page_load(shell::App& app, const commands::Services& services, const std::string& label,
                      const std::string& uri, bool finished) {
    startup_log(std::string("webview: page load ") + (finished ? "finished " : "started ") + loggable_url(uri));
    if (finished || label != ui::k_main_window) return;
    if (services.close_pane_browser)
        runtime::spawn([closer = services.close_pane_browser, a = &app] { closer(*a); });
}

}  // namespace brind::app
