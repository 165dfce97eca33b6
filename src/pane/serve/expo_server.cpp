#include "pane/serve/expo_server.hpp"

#include "pane/serve/expo_output.hpp"
#include "platform/child_env.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "shell/shell.hpp"
#include "tools/programs/hidden_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

namespace brind::pane {
namespace {

using Value = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::string_view k_expo_event = "expo";
constexpr std::size_t k_expo_read_buffer = 8 * 1024;
const fs::path k_expo_tool = fs::path("node_modules") / ".bin" / "expo";
const fs::path k_tunnel_package_dir = fs::path("node_modules") / "@expo" / "ngrok";

// One start of the server. The slot's mutex guards `url` and `log`; the child is used only
// by whoever holds the run as the slot's current one, or has taken it out of the slot.
struct ExpoRun {
    std::uint64_t number = 0;
    fs::path root;
    bool tunnel = false;
    shell::App* app = nullptr;
    std::shared_ptr<const ExpoSettings> settings;
    std::unique_ptr<process::Child> child;
    std::optional<std::string> url;
    std::deque<std::string> log;
    // Raised when the run ends: sleeps of its watcher and poll wake on it.
    runtime::CancelFlag ended;
    std::atomic<bool> polling{false};  // a manifest poll of this run is under way
    // Output readers still reading; `drained` is raised when the last one is done.
    std::atomic<int> readers{0};
    runtime::CancelFlag drained;
    // Guards `open` and the write end of the wake pipe. Events are sent under it while the
    // run is open, so none is sent once end_run() has returned.
    std::mutex emit_mutex;
    bool open = true;
    process::UniqueFd wake_read, wake_write;  // the readers wake when the write end closes
};

struct ExpoSlot {
    std::mutex mutex;  // guards current and next_number; never held across a spawn, kill or sleep
    std::shared_ptr<ExpoRun> current;
    std::uint64_t next_number = 1;
};

ExpoSlot& expo_slot() {
    static auto* s = new ExpoSlot;
    return *s;
}

// Whether `run` is still the slot's current run; the caller holds the slot's mutex.
bool is_current(const ExpoSlot& s, const ExpoRun& run) { return s.current && s.current->number == run.number; }

void emit_event(ExpoRun& run, const Value& payload) {
    std::lock_guard lock(run.emit_mutex);
    if (run.open && run.app) run.app->emit(std::string(k_expo_event), payload);
}

void end_run(ExpoRun& run) {
    run.ended.raise();
    std::lock_guard lock(run.emit_mutex);
    run.open = false;
    run.wake_write.reset();
}

// Ends a run taken out of the slot: no event of it follows, then its group is killed.
void finish_run(const std::shared_ptr<ExpoRun>& run) {
    if (!run) return;
    end_run(*run);
    if (run->child) {
        process::kill_process_group(*run->child);
        run->child.reset();
    }
}

void start_manifest_poll(std::shared_ptr<ExpoRun> run, std::uint16_t port);

// One cleaned line of output: logged, searched for the phone's address, and sent. The run's
// emit mutex is held from the log push to the last event so that the other stream's reader
// cannot come between a line and its address, and the log keeps the order of the events.
// Lock order: emit mutex, then the slot's; no one takes them the other way round (end_run
// is always called with the slot's mutex released).
void handle_expo_line(const std::shared_ptr<ExpoRun>& run, const std::string& line) {
    ExpoSlot& s = expo_slot();
    std::optional<std::uint16_t> poll_port;
    {
        std::lock_guard emitting(run->emit_mutex);
        if (!run->open) return;
        std::optional<std::string> found;
        {
            std::lock_guard lock(s.mutex);
            if (!is_current(s, *run)) return;
            if (run->log.size() >= k_expo_log_lines) run->log.pop_front();
            run->log.push_back(line);
            if (!run->url) {
                if (auto address = find_exp_address(line)) {
                    found = std::move(address);
                } else if (auto port = find_localhost_port(line)) {
                    if (run->tunnel)
                        poll_port = port;
                    else if (auto lan = find_lan_address(run->settings->lan_probe_address))
                        found = "exp://" + *lan + ":" + std::to_string(*port);
                }
                if (found) run->url = found;
            }
        }
        if (run->app) {
            run->app->emit(std::string(k_expo_event), Value{{"kind", "line"}, {"text", line}});
            if (found) run->app->emit(std::string(k_expo_event), Value{{"kind", "url"}, {"url", *found}});
        }
    }
    if (poll_port && !run->polling.exchange(true)) start_manifest_poll(run, *poll_port);
}

// The bytes of one line as read (its "\n" gone), cleaned; empty lines are not handed on.
void take_line(const std::shared_ptr<ExpoRun>& run, std::string_view raw) {
    const std::string cleaned = strip_terminal_codes(text::lossy_utf8(raw));
    const std::string_view line = text::trim_end(cleaned);
    if (text::trim_start(line).empty()) return;
    handle_expo_line(run, std::string(line));
}

// Counts one reader out when it ends, however it ends.
struct ReaderDone {
    ExpoRun& run;
    ~ReaderDone() {
        if (run.readers.fetch_sub(1) == 1) run.drained.raise();
    }
};

// Reads one output pipe line by line until it closes or the run ends.
void run_expo_output_reader(std::shared_ptr<ExpoRun> run, process::UniqueFd pipe) {
    ReaderDone done{*run};
    std::string pending;
    char buffer[k_expo_read_buffer];
    for (;;) {
        pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {run->wake_read.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) return;  // the run ended: what is left is not wanted
        const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            take_line(run, std::string_view(pending).substr(start, nl - start));
        pending.erase(0, start);
    }
    if (!pending.empty()) take_line(run, pending);
}

// Notices the child's own end, empties the slot and sends the exit event.
void expo_watcher(std::shared_ptr<ExpoRun> run) {
    ExpoSlot& s = expo_slot();
    while (!runtime::clock().sleep_for(run->settings->watch_period, &run->ended)) {
        std::optional<process::ExitStatus> status;
        {
            std::lock_guard lock(s.mutex);
            if (!is_current(s, *run)) return;
            // Looked at, not reaped: the group is killed below, and a reaped leader's group id
            // may already belong to someone else.
            status = run->child->peek_exit();
            if (!status) continue;
        }
        // What it wrote just before it ended may still wait in the pipes: the readers hand it
        // on (the run stays current, so its lines count) before the exit is sent.
        runtime::clock().sleep_for(run->settings->drain_limit, &run->drained);
        std::shared_ptr<ExpoRun> finished;
        {
            std::lock_guard lock(s.mutex);
            if (!is_current(s, *run)) return;  // stopped or replaced meanwhile: no exit to tell
            finished = std::move(s.current);
        }
        emit_event(*run, Value{{"kind", "exit"}, {"code", status->code ? Value(*status->code) : Value(nullptr)}});
        // What the server left of its group (helpers, a tunnel) ends with it.
        finish_run(finished);
        return;
    }
}

// One look at the server's manifest for the tunnel's public host.
std::optional<std::string> read_tunnel_host(const ExpoRun& run, std::uint16_t port) {
    const std::string port_text = std::to_string(port);
    http::Request request;
    request.url = "http://127.0.0.1:" + port_text + "/";
    request.headers = {{"Host", "localhost:" + port_text},
                       {"expo-platform", "android"},
                       {"Accept", "application/expo+json,application/json"},
                       {"Connection", "close"}};
    request.connect_timeout = run.settings->manifest_read_limit;
    request.total_timeout = run.settings->manifest_read_limit;
    request.follow_redirects = false;
    request.use_proxy = false;
    auto response = http::send(request, http::Cancel(&run.ended));
    if (!response || !text::is_valid_utf8(response->body)) return std::nullopt;
    return tunnel_host_in_manifest(response->body, run.settings->tunnel_host_suffix);
}

void poll_expo_manifest(std::shared_ptr<ExpoRun> run, std::uint16_t port) {
    for (int attempt = 0; attempt < run->settings->manifest_attempts && !run->ended.raised(); ++attempt) {
        if (auto host = read_tunnel_host(*run, port)) {
            const std::string address = "exp://" + *host;
            bool stored = false;
            {
                std::lock_guard lock(expo_slot().mutex);
                if (is_current(expo_slot(), *run) && !run->url) {
                    run->url = address;
                    stored = true;
                }
            }
            if (stored) emit_event(*run, Value{{"kind", "url"}, {"url", address}});
            break;
        }
        if (runtime::clock().sleep_for(run->settings->manifest_retry_pause, &run->ended)) break;
    }
    run->polling.store(false);
}

// Starts a detached thread; false when the system would not give one.
template <class F, class... A>
bool start_detached(F&& body, A&&... args) {
    try {
        std::thread(std::forward<F>(body), std::forward<A>(args)...).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void start_manifest_poll(std::shared_ptr<ExpoRun> run, std::uint16_t port) {
    // Without a thread this line starts no poll; the next line naming the port tries again.
    if (!start_detached(poll_expo_manifest, run, port)) run->polling.store(false);
}

Result<std::unique_ptr<process::Child>> spawn_expo(const fs::path& folder, bool tunnel) {
    process::LoginShellCommand shell = process::build_login_shell_command(expo_start_line(folder, tunnel));
    process::SpawnOptions options;
    options.argv.push_back(std::move(shell.program));
    for (auto& a : shell.args) options.argv.push_back(std::move(a));
    options.cwd = folder.string();
    options.env_set = {{"BROWSER", "none"}, {"EXPO_NO_TELEMETRY", "1"}, {"FORCE_COLOR", "0"}};
    process::withhold_inherited_env(options, tools::provider_key_variables());
    options.in = process::SpawnOptions::Stdio::null;
    options.out = options.err = process::SpawnOptions::Stdio::pipe;
    options.new_process_group = true;
    return process::spawn(std::move(options));
}

Result<std::shared_ptr<ExpoRun>> make_run(const ExpoEnv& env, const fs::path& folder, bool tunnel) {
    auto run = std::make_shared<ExpoRun>();
    run->root = folder;
    run->tunnel = tunnel;
    run->app = env.app;
    run->settings = env.settings ? env.settings : std::make_shared<const ExpoSettings>();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(os_error("pipe", errno).long_form());
    run->wake_read.reset(ends[0]);
    run->wake_write.reset(ends[1]);
    auto child = spawn_expo(folder, tunnel);
    if (!child) return fail(child.error().long_form());
    run->child = std::move(*child);
    return run;
}

}  // namespace

bool is_expo_project(const fs::path& folder) {
    auto bytes = files::read_file(folder / "package.json");
    if (!bytes) return false;
    auto parsed = brind::json::parse_strict(*bytes);
    if (!parsed || !parsed->is_object()) return false;
    for (const char* key : {"dependencies", "devDependencies"}) {
        auto it = parsed->find(key);
        if (it != parsed->end() && it->is_object() && it->contains("expo")) return true;
    }
    return false;
}

std::string expo_start_line(const fs::path& folder, bool tunnel) {
    const std::string start = "./" + k_expo_tool.string() + " start " + (tunnel ? "--tunnel" : "--lan") +
                              " --port " + std::to_string(k_expo_port);
    std::error_code ec;
    if (!tunnel || fs::is_directory(folder / k_tunnel_package_dir, ec)) return start;
    return "npm install --save-dev " + std::string(k_expo_tunnel_package) + " --no-audit --no-fund && " + start;
}

Result<void> expo_start(const ExpoEnv& env, const fs::path& folder, bool tunnel) {
    if (!is_expo_project(folder)) return fail(std::string(k_not_expo_text));
    // Never npx: without the project's own tools it would download a package and run it.
    if (!files::is_executable_file(folder / k_expo_tool)) return fail(std::string(k_expo_tools_missing_text));
    stop_expo_server();
    auto made = make_run(env, folder, tunnel);
    if (!made) return fail(std::string(k_expo_start_failed_prefix) + made.error().message());
    std::shared_ptr<ExpoRun> run = std::move(*made);
    process::UniqueFd out = run->child->take_stdout();
    process::UniqueFd err = run->child->take_stderr();
    std::shared_ptr<ExpoRun> replaced;
    {
        ExpoSlot& s = expo_slot();
        std::lock_guard lock(s.mutex);
        run->number = s.next_number++;
        replaced = std::exchange(s.current, run);
    }
    finish_run(replaced);  // a start that ran beside this one
    run->readers.store(2);
    if (start_detached(run_expo_output_reader, run, std::move(out)) &&
        start_detached(run_expo_output_reader, run, std::move(err)) && start_detached(expo_watcher, run))
        return {};
    // A server nobody reads or watches would block on its full pipes unseen: it is ended.
    std::shared_ptr<ExpoRun> unwatched;
    {
        ExpoSlot& s = expo_slot();
        std::lock_guard lock(s.mutex);
        if (is_current(s, *run)) unwatched = std::move(s.current);
    }
    finish_run(unwatched);
    return fail(std::string(k_expo_start_failed_prefix) + "no thread could be started to read its output");
}

Value expo_status() {
    ExpoSlot& s = expo_slot();
    std::lock_guard lock(s.mutex);
    const ExpoRun* run = s.current.get();
    Value log = Value::array();
    if (run)
        for (const auto& line : run->log) log.push_back(line);
    return Value{{"running", run != nullptr},
                 {"url", run && run->url ? Value(*run->url) : Value(nullptr)},
                 {"tunnel", run && run->tunnel},
                 {"root", run ? Value(files::path_text(run->root)) : Value(nullptr)},
                 {"log", std::move(log)}};
}

void stop_expo_server() {
    std::shared_ptr<ExpoRun> run;
    {
        ExpoSlot& s = expo_slot();
        std::lock_guard lock(s.mutex);
        run = std::move(s.current);
    }
    finish_run(run);
}

}  // namespace brind::pane
