#include "app/handover.hpp"

#include "app/main_window.hpp"
#include "app/notes.hpp"
#include "app/startup_log.hpp"
#include "app/updater.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "shell/shell.hpp"
#include "state/paths.hpp"

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

namespace brind::app {
namespace {

namespace fs = std::filesystem;

std::atomic<bool>& handover_started() {
    static auto* flag = new std::atomic<bool>(false);
    return *flag;
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// This process's command line, program name first, read once.
const std::vector<std::string>& own_args() {
    static const auto* args = [] {
        auto* out = new std::vector<std::string>;
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t pos = 0;
        while (pos < all.size()) {
            std::size_t end = all.find('\0', pos);
            if (end == std::string::npos) end = all.size();
            out->push_back(all.substr(pos, end - pos));
            pos = end + 1;
        }
        return out;
    }();
    return *args;
}

// The single-instance name is owned by the session-bus connection the application shares
// with everything else in the process, so it can be given up and taken back here.
void bus_name_call(const std::string& name, bool release) {
    if (name.empty()) return;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        if (error) g_error_free(error);
        return;
    }
    GVariant* params = release ? g_variant_new("(s)", name.c_str())
                               : g_variant_new("(su)", name.c_str(), 4u /* do not queue */);
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", release ? "ReleaseName" : "RequestName",
                                                  params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                  nullptr, &error);
    if (reply) g_variant_unref(reply);
    if (error) {
        startup_log(std::string("update restart: ") + (release ? "releasing" : "taking back") +
                    " the single-instance name failed (" + error->message + ")");
        g_error_free(error);
    }
    g_object_unref(bus);
}

Error not_started(Error reason) {
    return Error("the copy on disk could not be started", std::move(reason));
}

// Whether `program` is the file a verified update put there.
Result<void> check_verified(const HandoverTarget& target) {
    auto record = read_verified_update(target.data_dir);
    if (!record) return fail("no verified update was recorded");
    if (fs::path(record->path) != target.program) return fail("the verified update was for another file");
    auto digest = TRY(sha256_file_hex(target.program));
    if (digest != record->sha256) return fail("its digest is not the one the verified update recorded");
    return {};
}

struct UpdateRestartCell {
    std::once_flag once;
    bool honoured = false;
};
UpdateRestartCell& update_restart_cell() {
    static auto* c = new UpdateRestartCell;
    return *c;
}

bool update_restarted(const std::optional<fs::path>& data_dir, std::string_view own_version) {
    auto& c = update_restart_cell();
    std::call_once(c.once, [&] {
        c.honoured = data_dir && read_update_restart_note_in(*data_dir, runtime::clock().wall_ms(), own_pid(),
                                                             own_version);
    });
    return c.honoured;
}

}  // namespace

bool has_arg(const std::vector<std::string>& args, std::string_view flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

void print_err(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

bool read_update_restart_note_in(const fs::path& data_dir, std::uint64_t now_ms, std::uint32_t pid,
                                 std::string_view own_version) {
    auto text = read_note(data_dir, k_update_restart_note);
    if (!text) return false;
    auto note = parse_update_restart(*text);
    if (!note) {
        delete_note(data_dir, k_update_restart_note);
        return false;
    }
    bool stale = note->at_ms == 0 || note_age_ms(now_ms, note->at_ms) >= k_update_restart_stale_ms;
    bool same_version = !note->version.empty() && !own_version.empty() && note->version == own_version;
    bool honoured = note->pid != pid && !same_version && !stale;
    if (stale || honoured) delete_note(data_dir, k_update_restart_note);
    return honoured;
}

bool started_in_tray_flag(const StartValues& start, const std::optional<fs::path>& data_dir) {
    if (update_restarted(data_dir, start.version)) return false;
    const auto& args = own_args();
    if (has_arg(args, "--control-handoff")) return start.handoff_tray;
    return has_arg(args, "--tray");
}

Result<void> hand_over_to(const HandoverTarget& target, bool tray) {
    std::error_code ignored;
    fs::create_directories(target.data_dir, ignored);
    if (target.program.empty()) return fail(not_started(Error("the program file is not known")));

    if (auto verified = check_verified(target); !verified) {
        // Said once: the watcher retries, and the answer does not change.
        static std::atomic<bool> said{false};
        if (!said.exchange(true))
            print_err("update restart: not starting " + target.program.string() +
                      ", it is not a verified update (" + verified.error().long_form() + ")");
        return fail(Error("the program file on disk is not a verified update", verified.error()));
    }

    TRY(write_note(target.data_dir, k_handoff_note, handoff_to_json({own_pid(), tray})));

    // The new copy must own the single-instance name, or its start would only be handed
    // back to this copy; so the name is given up first and taken back if it fails.
    bus_name_call(target.bus_name, true);
    auto undo = [&](Error reason) {
        delete_note(target.data_dir, k_handoff_note);
        bus_name_call(target.bus_name, false);
        return fail(not_started(std::move(reason)));
    };

    process::SpawnOptions opts;
    opts.argv = {target.program.string(), "--control-handoff"};
    opts.in = opts.out = opts.err = process::SpawnOptions::Stdio::inherit;
    opts.new_process_group = true;  // it outlives this copy and its group
    auto child = process::spawn(std::move(opts));
    if (!child) return undo(child.error());

    const auto& clock = runtime::clock();
    auto start = clock.mono();
    while (clock.mono() - start < target.grace) {
        auto ended = (*child)->try_wait();
        if (!ended) return undo(ended.error());
        if (*ended) return undo(Error("it ended at once (" + (*ended)->to_string() + ")"));
        clock.sleep_for(k_handover_grace_poll, nullptr);
    }
    if (auto ended = (*child)->try_wait(); ended && *ended)
        return undo(Error("it ended at once (" + (*ended)->to_string() + ")"));
    (*child)->detach();
    return {};
}

Result<void> hand_over_to_program_file(const fs::path& data_dir, bool tray) {
    HandoverTarget target;
    target.program = update_target_path();
    target.data_dir = data_dir;
    target.bus_name = state::app_identifier();
    return hand_over_to(target, tray);
}

void second_copy_started(shell::App& app, const commands::Services& services, std::vector<std::string> args,
                         std::string) {
    bool tray = has_arg(args, "--tray");
    const auto& at_start = start_values(services).program_time;
    if (at_start && services.data_dir) {
        auto now = program_file_time();
        if (now && *now != *at_start) {
            if (handover_started().exchange(true)) return;
            // Off the main thread: the hand-over waits for the new copy to prove alive.
            bool started = runtime::spawn_thread("handover", [handle = shell::AppHandle(app), tray,
                                                              data_dir = *services.data_dir] {
                auto done = hand_over_to_program_file(data_dir, tray);
                if (!done) startup_log("update restart: the hand-off failed (" + done.error().long_form() + ")");
                handle.post([handed = done.has_value(), tray](shell::App& a) {
                    if (handed) return a.exit(0);
                    if (!tray) show_main_window(a);
                });
            });
            if (started) return;
            startup_log("update restart: the hand-off failed (no thread for it)");
        }
    }
    if (!tray) show_main_window(app);
}

bool take_show_request(const fs::path& data_dir, std::uint64_t now_ms) {
    auto text = read_note(data_dir, k_show_window_note);
    if (!text) return false;
    delete_note(data_dir, k_show_window_note);
    auto note = parse_show_request(*text);
    if (!note) return false;
    return note->at_ms != 0 && note_age_ms(now_ms, note->at_ms) < k_show_request_fresh_ms && !note->quiet;
}

bool quit_note_closes(const fs::path& data_dir, std::uint64_t now_ms, std::uint32_t pid, std::uint64_t start_ms) {
    auto text = read_note(data_dir, k_quit_for_update_note);
    if (!text) return false;
    auto note = parse_quit_note(*text);
    if (!note) return false;
    bool fresh = note_age_ms(now_ms, note->at_ms) < k_quit_note_fresh_ms;
    return fresh && note->pid != pid && note->at_ms >= start_ms;
}

WatchHooks process_watch_hooks(shell::App& app, const StartValues& start, const fs::path& data_dir) {
    // The watchers run for the rest of the process, which the application may not last.
    shell::AppHandle handle(app);
    WatchHooks hooks;
    hooks.data_dir = data_dir;
    hooks.time_at_start = start.program_time;
    hooks.file_time = [] { return program_file_time(); };
    hooks.hand_over = [data_dir](bool tray) { return hand_over_to_program_file(data_dir, tray); };
    hooks.show_window = [handle] { handle.post([](shell::App& a) { show_main_window(a); }); };
    hooks.exit = [handle](int status) { handle.post([status](shell::App& a) { a.exit(status); }); };
    hooks.handover_started = &handover_started();
    return hooks;
}

void watch_show_window_requests(const WatchHooks& hooks) {
    const auto& clock = runtime::clock();
    std::atomic<bool>& started = hooks.handover_started ? *hooks.handover_started : handover_started();
    for (;;) {
        if (clock.sleep_for(k_note_watch_interval, hooks.stop)) return;
        auto now = hooks.time_at_start ? hooks.file_time() : std::nullopt;
        if (hooks.time_at_start && now && *now != *hooks.time_at_start) {
            startup_log("watch: the binary on disk is no longer the one running");
            if (!started.exchange(true)) {
                for (int attempt = 1; attempt <= k_handover_attempts; ++attempt) {
                    auto wait = attempt == 1 ? k_handover_first_wait : k_handover_later_wait;
                    if (clock.sleep_for(wait, hooks.stop)) return;
                    auto done = hooks.hand_over(false);
                    if (done) {
                        hooks.exit(0);
                        return;
                    }
                    startup_log("update restart: attempt " + std::to_string(attempt) + " failed (" +
                                done.error().long_form() + ")");
                }
            }
        }
        if (take_show_request(hooks.data_dir, clock.wall_ms())) hooks.show_window();
    }
}

void watch_quit_for_update(const WatchHooks& hooks, std::uint32_t pid, std::uint64_t start_ms) {
    const auto& clock = runtime::clock();
    for (;;) {
        if (clock.sleep_for(k_note_watch_interval, hooks.stop)) return;
        if (quit_note_closes(hooks.data_dir, clock.wall_ms(), pid, start_ms)) {
            startup_log("update: another copy is installing an update - closing so it can replace the program");
            hooks.exit(0);
            return;
        }
    }
}

void control_handoff_helper(const StartValues& start, const fs::path& dir) {
    bool tray = started_in_tray_flag(start, dir);
    std::string reason;
    if (auto written = write_note(dir, k_handoff_note, handoff_to_json({own_pid(), tray})); written) {
        delete_note(dir, k_handoff_note);
        // Full desktop control cannot be handed to another copy on this platform.
        reason = "handing full control to another copy is not available on Linux";
    } else {
        reason = written.error().long_form();
    }
    startup_log("full control: the hand-off failed (" + reason + ")");
}

void start_show_window_watcher(shell::App& app, const commands::Services& services) {
    if (!services.data_dir) return startup_log("watch: no data folder, so no show-window requests to watch");
    static std::once_flag once;
    std::call_once(once, [&] {
        auto hooks = process_watch_hooks(app, start_values(services), *services.data_dir);
        if (!runtime::spawn_thread("show-window-watch", [hooks] { watch_show_window_requests(hooks); }))
            startup_log("watch: the show-window watcher could not be started");
    });
}

void start_quit_for_update_watcher(shell::App& app, const commands::Services& services, std::uint32_t pid,
                                   std::uint64_t start_ms) {
    if (!services.data_dir) return startup_log("update: no data folder, so no quit-for-update note to watch");
    static std::once_flag once;
    std::call_once(once, [&] {
        auto hooks = process_watch_hooks(app, start_values(services), *services.data_dir);
        if (!runtime::spawn_thread("quit-watch", [hooks, pid, start_ms] { watch_quit_for_update(hooks, pid, start_ms); }))
            startup_log("update: the quit-for-update watcher could not be started");
    });
}

void start_control_handoff_helper(shell::App&, const commands::Services& services) {
    if (!services.data_dir) return startup_log("full control: the hand-off failed (no app data dir)");
    static std::once_flag once;
    std::call_once(once, [&] {
        if (!runtime::spawn_thread("control-handoff", [start = start_values(services), data_dir = *services.data_dir] {
                control_handoff_helper(start, data_dir);
            }))
            startup_log("full control: the hand-off helper could not be started");
    });
}

void register_note_handlers(commands::Dispatcher& dispatcher) {
    using commands::CommandContext;
    using commands::NoArgs;
    using Json = nlohmann::ordered_json;
    auto r = dispatcher.registrar("app");
    r.add<NoArgs>("update_starting", [](const CommandContext& ctx, const NoArgs&) -> Result<Json> {
        const fs::path data_dir = TRY(commands::need_data_dir(ctx.services()));
        UpdateRestart note{own_pid(), runtime::clock().wall_ms(), start_values(ctx.services()).version};
        auto written = write_note(data_dir, k_update_restart_note, update_restart_to_json(note));
        if (!written) return fail(written.error().long_form());
        return Json(nullptr);
    });
    r.add<NoArgs>("prepare_update_install", [](const CommandContext& ctx, const NoArgs&) -> Result<Json> {
        const fs::path data_dir = TRY(commands::need_data_dir(ctx.services()));
        QuitNote note{own_pid(), runtime::clock().wall_ms()};
        (void)write_note(data_dir, k_quit_for_update_note, quit_note_to_json(note));
        return Json(0);
    });
    r.add<NoArgs>("update_self_install", [](const CommandContext&, const NoArgs&) -> Result<Json> {
        const char* image = std::getenv("APPIMAGE");
        return Json(image != nullptr && *image != '\0');
    });
    r.add<NoArgs>("mac_temporary_place", [](const CommandContext&, const NoArgs&) -> Result<Json> { return Json(nullptr); });
}

}  // namespace brind::app
