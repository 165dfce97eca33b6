#pragma once
// The application class behind App, shared by the shell's files that implement it; not for
// other modules. Its members are defined by concept:
//   app.cpp       the application itself: start-up, the run loop, exit and restart, the
//                 automation hand-over, main-thread plumbing, the data folder and the tray
//   windows.cpp   windows by label with their GTK windows and web views, their signals,
//                 and scripts run in their pages
//   channel.cpp   the command channel (receive, origin check, dispatch, pending replies)
//                 and the event queue to the page
//   plugins.cpp   notifications, start at login and starting a new copy (the page's
//                 "plugin:" calls are rows of the command table, answered by the dispatcher)
#include "shell/detail.hpp"
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace brind::shell::detail {

// How long a caller on another thread waits for the main thread to take up a window request.
inline constexpr std::chrono::milliseconds k_main_wait{5000};

void log_line(const std::string& text);
// The program's command line as the kernel holds it, program name first.
std::vector<std::string> own_command_line();
// The running program file; empty when it cannot be told.
std::string program_path();

class AppImpl;

struct WindowRec {
    AppImpl* app = nullptr;
    WindowConfig config;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool page_ready = false;
};

class AppImpl final : public App {
public:
    explicit AppImpl(Builder builder);
    ~AppImpl() override;

    // --- run and exit (app.cpp) --------------------------------------------------------
    int run(std::function<void(App&, RunEvent)> on_run_event) override;
    void exit(int status) override;
    void restart() override;

    // --- events to the page (channel.cpp) ----------------------------------------------
    void emit(const std::string& event, const nlohmann::json& payload) override;
    void emit_json_text(const std::string& event, const std::string& payload_json) override;

    // --- windows (windows.cpp) ---------------------------------------------------------
    bool window_exists(const std::string& label) override;
    bool window_show(const std::string& label) override;
    bool window_hide(const std::string& label) override;
    bool window_focus(const std::string& label) override;
    bool window_unminimize(const std::string& label) override;
    bool window_center(const std::string& label) override;
    bool window_reload(const std::string& label) override;
    bool window_close(const std::string& label) override;
    Result<void> window_open(const WindowConfig& config) override;
    bool window_place(const std::string& label, const WindowBounds& bounds) override;
    bool window_input_area(const std::string& label, const std::optional<WindowBounds>& area) override;
    std::optional<bool> window_visible(const std::string& label) override;
    std::optional<bool> window_minimized(const std::string& label) override;
    std::optional<bool> window_focused(const std::string& label) override;
    std::vector<std::string> window_labels() override;
    std::optional<WindowBounds> window_outer_bounds(const std::string& label) override;
    std::vector<Monitor> monitors() override;
    bool terminate_web_process(const std::string& label) override;
    std::optional<std::string> webview_uri(const std::string& label) override;
    GtkWindow* gtk_window_of(const std::string& label) override;
    WebKitWebView* web_view_of(const std::string& label) override;
    void evaluate_script(const std::string& label, const std::string& script,
                         std::function<void(Result<nlohmann::json>)> done) override;
    void call_async_script(const std::string& label, const std::string& body,
                           std::function<void(Result<nlohmann::json>)> done) override;

    // --- services (app.cpp, plugins.cpp) -----------------------------------------------
    Result<void> notify(const std::string& title, const std::string& body) override;
    Result<void> set_autostart(bool enabled) override;
    bool autostart_enabled() override;
    Result<void> create_tray(const std::string& tooltip, std::vector<TrayItem> items) override;
    void tray_shown(std::function<void(bool)> answer) override;

private:
    // --- main-thread plumbing (app.cpp) ------------------------------------------------

    // Posts to the main loop; the task is skipped when this application is gone by then.
    void post(std::function<void()> task);

    template <typename R, typename F>
    R on_main(R fallback, F&& f) {
        if (is_main_thread()) return f();
        if (!loop_running_.load()) return fallback;
        R out = fallback;
        run_on_main_and_wait([&] { out = f(); }, k_main_wait);
        return out;
    }

    // --- start-up and exit (app.cpp) ---------------------------------------------------
    static bool session_bus_reachable();
    static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data);
    void start_primary();
    // Hands a finished start-up step to the builder's startup_mark, if any.
    void mark(std::string_view step) const;
    void do_exit(int status);
    static gboolean on_unix_signal(gpointer data);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data);

    // --- windows (windows.cpp) ---------------------------------------------------------
    template <typename F>
    bool with_window(const std::string& label, F&& f) {
        return on_main(false, [&] {
            WindowRec* w = find(label);
            if (!w) return false;
            f(*w);
            return true;
        });
    }
    WindowRec* find(const std::string& label);
    void create_window(const WindowConfig& wc);
    void size_while_hidden(WindowRec& w);
    void destroy_windows();
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data);
    static void on_view_close(WebKitWebView*, gpointer data);
    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);
    static void on_script_done(GObject* source, GAsyncResult* res, gpointer data);
    static void on_async_done(GObject* source, GAsyncResult* res, gpointer data);

    // --- the command channel and the event queue (channel.cpp) -------------------------
    // Gives a window that may run commands the script message channel.
    void connect_channel(WindowRec& w);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                      gpointer data);
    void receive(WindowRec& w, JSCValue* message, WebKitScriptMessageReply* reply);
    void dispatch(Invocation call);
    void queue_event(const std::string& event, const std::string& payload_text);
    void drain_events();
    // The main page (re)loaded or its process ended: batches sent to the page before are
    // no longer waited for, and what is queued goes now.
    void events_page_changed();
    static void on_batch_done(GObject* source, GAsyncResult* res, gpointer data);

    // --- plugins (plugins.cpp) ---------------------------------------------------------
    std::string notification_icon() const;
    void spawn_new_copy();

    Builder b_;
    GtkApplication* gapp_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    std::map<std::string, std::unique_ptr<WindowRec>> windows_;  // main thread only
    std::function<void(App&, RunEvent)> on_run_event_;
    std::unique_ptr<Tray> tray_;
    std::atomic<bool> loop_running_{false};
    bool primary_ = false;
    bool exiting_ = false;
    bool restart_ = false;
    int status_ = 0;

    std::mutex events_mutex_;  // guards events_ and drain_posted_
    std::deque<std::string> events_;  // "name",payload pairs as they read in the batch script
    bool drain_posted_ = false;
    // Main thread only. The page's scripts of batches sent and not yet finished, counted for
    // the page load they went to: the next batch waits for them, so that what arrives
    // meanwhile joins it instead of paying a trip to the web process of its own.
    std::size_t batches_in_flight_ = 0;
    std::uint64_t events_page_load_ = 0;
};

}  // namespace brind::shell::detail
