#pragma once
// The desktop webview shell: one GTK application with windows looked up by label, each
// holding a WebKit web view that shows the embedded page, the command channel from the
// page to the back end, and events back to the page.
//
// Threads: everything that touches GTK or WebKit runs on the main thread. The functions
// marked "any thread" post to it.

#include "platform/result.hpp"
#include "shell/invocation.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace brind::shell {

class FileScope;

// How long a new tray waits to hear from the bus whether a host shows its icon.
inline constexpr std::chrono::milliseconds k_tray_settle_limit{3'000};

// Origin of the embedded page; only pages on it may invoke commands.
inline constexpr const char* k_app_origin = "brind://app/";

// The content security policy the application serves its embedded page with.
const std::string& default_csp();

// An asset of the embedded page by its path under web/ ("code/scene_player.html"); nothing when the
// bundle holds none at that path.
std::optional<std::string> embedded_asset(std::string_view path);

struct WindowConfig {
    std::string label;     // "main", ...
    std::string title;
    std::string url;       // page path inside the embedded assets ("index.html") or a full URI
    int width = 1200;
    int height = 800;
    int min_width = 0;
    int min_height = 0;
    bool visible = false;  // the page shows "main" itself once it has started
    bool resizable = true;
    bool decorations = true;
    // A window laid over the desktop rather than one the user works in: an RGBA visual and a
    // transparent web view, never focused, no taskbar entry, above other windows and on every
    // workspace. Such a window does not keep the program running once the others are gone.
    bool overlay = false;
};

struct AppConfig {
    std::string identifier;    // "com.tessevarn.brindlemarsh": the D-Bus name and folder name
    std::string product_name;  // window titles, notifications, autostart entry
    std::string version;       // "0.1.0"
    std::vector<WindowConfig> windows;
    std::string csp;           // content security policy of the embedded page
    // Default window icon, tray and notification icon: a themed icon name or an absolute
    // path to an image file; empty for none.
    std::string icon_name;
    // The self-updater: where the signed release description is published, and the
    // minisign public key its signature must verify with. No endpoint: no updates.
    std::vector<std::string> updater_endpoints;
    std::string updater_public_key;
};

// Ready: after setup, before the pages are served. ExitRequested: an exit was asked for (exit(),
// a signal, the last window closed); it cannot be refused. Exit: the last call, on the
// main thread while the loop still runs, right before it returns.
enum class RunEvent { ready, exit_requested, exit };

class App;

struct Builder {
    AppConfig config;
    // The program's command line, program name first; empty: the process's own.
    std::vector<std::string> args;
    // A later start of the program on the same bus hands its arguments (program name
    // first) and working folder here; called on the main thread.
    std::function<void(App&, std::vector<std::string> args, std::string cwd)> on_second_instance;
    // Launch arguments of the start-at-login entry.
    std::vector<std::string> autostart_args;
    CommandHandler command_handler;
    // Called once on the main thread inside the ready event, after window "main" exists and
    // its page load was asked for, before anything is served to a page (so before any
    // command). A failure ends start-up: run() logs it and returns 1.
    std::function<Result<void>(App&)> setup;
    // Called for every load event of every web view (label, uri, started/finished).
    std::function<void(App&, const std::string& label, const std::string& uri, bool finished)> page_load;
    // Told of the shell's own start-up steps ("shell: display open", ...) as each ends, for
    // the start-up log; on the main thread. May be empty.
    std::function<void(std::string_view step)> startup_mark;
    // Started by WebKitWebDriver: allow automation and hand it window "main"'s web view.
    // Implies non_unique: an automation start is never handed to a running copy.
    bool automation = false;
    // Skip the single-instance check (second copies run independently).
    bool non_unique = false;
    // The local files the page may load through the "brind-media" scheme; null: an empty
    // scope of the shell's own, which nothing can add to.
    std::shared_ptr<FileScope> file_scope;
};

struct Monitor {
    int x = 0, y = 0, width = 0, height = 0;  // physical pixels
    int scale = 1;                            // the monitor's scale factor
};

struct WindowBounds {
    int x = 0, y = 0;                    // outer position, physical pixels
    std::uint32_t width = 0, height = 0;  // outer size, physical pixels
};

class App {
public:
    virtual ~App() = default;

    // Runs the GTK main loop on the calling (main) thread; returns the exit status (1 when
    // setup failed; 0 for a second copy that handed its arguments to the running one).
    virtual int run(std::function<void(App&, RunEvent)> on_run_event) = 0;
    // Any thread: ends the event loop with `status` (the exit events run first).
    virtual void exit(int status) = 0;
    // Any thread: ends the event loop, then starts a new copy of the program with the same
    // arguments once this copy has released its single-instance name.
    virtual void restart() = 0;

    const AppConfig& config() const { return config_; }

    // Expires when this application is destroyed. Work that may come due after that (a posted
    // task, the end of a wait) keeps a weak copy and checks it on the main thread: the
    // application is destroyed there, so a task that finds it alive may use the application
    // for the rest of its run.
    std::weak_ptr<const void> liveness() const { return life_; }

    // Any thread: sends an event to the page of window "main"; events are delivered in
    // the order they were emitted, held back while the page is loading. The page sees
    // them through window.__brind.listen(event, handler) as {event, payload}.
    virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
    // The same for a payload already written as JSON text, whose key order the page then
    // sees as written. The text must be one JSON value.
    virtual void emit_json_text(const std::string& event, const std::string& payload_json);

    // Window operations, by label; each answers false when no such window exists.
    // Any thread (they run on the main thread, inline when already there).
    virtual bool window_exists(const std::string& label) = 0;
    virtual bool window_show(const std::string& label) = 0;
    virtual bool window_hide(const std::string& label) = 0;
    virtual bool window_focus(const std::string& label) = 0;
    virtual bool window_unminimize(const std::string& label) = 0;
    virtual bool window_center(const std::string& label) = 0;
    virtual bool window_reload(const std::string& label) = 0;
    // Destroys the window for good (no close request to the page); the last one ends the loop.
    virtual bool window_close(const std::string& label) = 0;
    // Main thread only: makes a window while the program runs and starts loading its page.
    // Fails when the label is taken or GTK cannot make it; the window stays hidden until shown.
    virtual Result<void> window_open(const WindowConfig& /*config*/) {
        return fail(std::string("windows cannot be made here"));
    }
    // Moves and sizes a window to physical pixels (each size at least 1).
    virtual bool window_place(const std::string& /*label*/, const WindowBounds& /*bounds*/) { return false; }
    // The part of a window that takes the pointer, in physical pixels from its corner (x and y
    // of the bounds); none: the pointer passes through all of it.
    virtual bool window_input_area(const std::string& /*label*/, const std::optional<WindowBounds>& /*area*/) {
        return false;
    }
    virtual std::optional<bool> window_visible(const std::string& label) = 0;
    virtual std::optional<bool> window_minimized(const std::string& label) = 0;
    // Whether the window holds the keyboard focus (its toplevel is the active one).
    virtual std::optional<bool> window_focused(const std::string& /*label*/) { return std::nullopt; }
    // The labels of the application's windows, in no particular order.
    virtual std::vector<std::string> window_labels() { return {}; }
    virtual std::optional<WindowBounds> window_outer_bounds(const std::string& label) = 0;
    virtual std::vector<Monitor> monitors() = 0;
    // Ends the web process of a window's web view (it is restarted on the next load).
    virtual bool terminate_web_process(const std::string& label) = 0;
    virtual std::optional<std::string> webview_uri(const std::string& label) = 0;
    // Main thread only: the GTK window of a window, for parenting dialogs; null when no
    // such window exists. The window belongs to the shell: do not keep it past the call's task.
    virtual GtkWindow* gtk_window_of(const std::string& label) = 0;
    // Main thread only: the web view of a window, for the views laid over it and for pictures
    // of it (shell/child_view.hpp); null when no such window exists. Owned by the shell.
    virtual WebKitWebView* web_view_of(const std::string& /*label*/) { return nullptr; }
    // Runs a script in a window's page; `done` (main thread) gets the value of its last
    // expression as JSON (null for undefined) or the error; ignored when empty.
    virtual void evaluate_script(const std::string& label, const std::string& script,
                                 std::function<void(Result<nlohmann::json>)> done = {}) = 0;
    // Runs `body` as the body of an async function in a window's page and hands `done`
    // (main thread) its awaited return value as JSON, or the error it threw.
    virtual void call_async_script(const std::string& label, const std::string& body,
                                   std::function<void(Result<nlohmann::json>)> done) = 0;

    // Desktop notification through the session bus (org.freedesktop.Notifications).
    // Any thread; blocks for the bus round trip.
    virtual Result<void> notify(const std::string& title, const std::string& body) = 0;

    // Start at login: an XDG autostart entry launching the program with the autostart args.
    virtual Result<void> set_autostart(bool enabled) = 0;
    virtual bool autostart_enabled() = 0;

    // Tray icon with a menu; fails when no tray library or no icon is available. A second
    // call replaces the first tray. Any thread.
    struct TrayItem {
        std::string id;
        std::string label;
        std::function<void()> activate;  // runs on the main thread
    };
    virtual Result<void> create_tray(const std::string& tooltip, std::vector<TrayItem> items) = 0;
    // Whether the desktop shows the tray icon: false without a tray, true once a status-notifier
    // host took it. A tray that was just made learns this from the bus a moment later; `answer`
    // waits for that (at most k_tray_settle_limit) and runs on the main thread. The answer can
    // change later (a panel that starts after us, or goes away). Any thread.
    virtual void tray_shown(std::function<void(bool shown)> answer) = 0;

protected:
    AppConfig config_;
    // Implementations reset it first thing in their destructor, so that nothing checking it
    // meets a half-destroyed application.
    std::shared_ptr<const void> life_ = std::make_shared<int>(0);
};

// Builds the application. Fails when GTK cannot open a display or the configuration is unusable.
Result<std::unique_ptr<App>> build(Builder builder);

// Main-thread helpers (any thread). The main thread is the one that called build().
bool is_main_thread();
// Posts `task` to the main loop; it runs after tasks posted before it.
void run_on_main(std::function<void()> task);
// Runs `task` on the main thread and waits for it; inline when already on the main thread.
// Answers false when `deadline` passed before the task started: it then never runs (so it
// may safely refer to the caller's locals). A task that has started is waited for.
bool run_on_main_and_wait(std::function<void()> task, std::chrono::milliseconds deadline);

// The application as a thread that may outlive it holds it: post() runs a task with the
// application on the main thread, or not at all when the application was destroyed by then.
// Take the handle while the application surely lives (on the main thread, or in a task of it).
class AppHandle {
public:
    explicit AppHandle(App& app) : app_(&app), life_(app.liveness()) {}
    // Any thread.
    void post(std::function<void(App&)> task) const;

private:
    App* app_;
    std::weak_ptr<const void> life_;
};

}  // namespace brind::shell
