// The application: GtkApplication (single instance over D-Bus), windows with their web
// views, the command channel from the page, events back to it, and the exit path.
#include "shell/detail.hpp"
#include "shell/shell.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>

namespace brind::shell {

void App::emit_json_text(const std::string& event, const std::string& payload_json) {
    auto value = nlohmann::json::parse(payload_json, nullptr, false);
    if (!value.is_discarded()) emit(event, value);
}

namespace {

using nlohmann::json;

// How long a caller on another thread waits for the main thread to take up a window request.
constexpr std::chrono::milliseconds k_main_wait{5000};
// The script message channel the page posts its calls to (window.webkit.messageHandlers.brind).
constexpr const char* k_channel = "brind";
constexpr const char* k_refused = "this page may not run commands";

bool label_may_invoke(const std::string& label) { return label == "main" || label == "cu-overlay"; }

template <typename J>
std::string dump_lossy(const J& value) {
    return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

void log_line(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string program_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<std::size_t>(n));
    // A program file replaced while running (an update) reads "... (deleted)"; the new file
    // has the old name.
    constexpr std::string_view k_deleted = " (deleted)";
    if (path.ends_with(k_deleted)) path.resize(path.size() - k_deleted.size());
    return path;
}

std::vector<std::string> own_command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> out;
    std::string arg;
    while (std::getline(in, arg, '\0')) out.push_back(arg);
    return out;
}

Result<json> js_value_to_json(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return json(nullptr);
    gchar* text = jsc_value_to_json(value, 0);
    if (!text) return json(nullptr);
    json parsed = json::parse(text, nullptr, false);
    g_free(text);
    if (parsed.is_discarded()) return fail("the script's result is not JSON");
    return parsed;
}

// A page's pending call. Settles exactly once on the main thread: with the outcome handed
// to deliver(), or, when every Reply copy was dropped unsettled, with an error, so that the
// page's promise never hangs.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::string name)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))),
          name_(std::move(name)) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        if (!delivered_.exchange(true))
            post({false, json("Command " + name_ + " ended without an answer")});
    }

    void deliver(ReplyOutcome outcome) {
        if (delivered_.exchange(true)) return;
        post(std::move(outcome));
    }

private:
    void post(ReplyOutcome outcome) {
        WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
        JSCContext* context = std::exchange(context_, nullptr);
        run_on_main([reply, context, outcome = std::move(outcome)] {
            // The page's bridge turns this envelope into a resolved or rejected promise;
            // a string keeps the error text exactly as it was given.
            nlohmann::ordered_json envelope;
            envelope["ok"] = outcome.ok;
            envelope[outcome.ok ? "value" : "error"] = outcome.value;
            JSCValue* value = jsc_value_new_string(context, dump_lossy(envelope).c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::string name_;
    std::atomic<bool> delivered_{false};
};

class AppImpl;
void center(GtkWindow* window);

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
    explicit AppImpl(Builder builder) : b_(std::move(builder)) {
        config_ = b_.config;
        if (config_.csp.empty()) config_.csp = default_csp();
        if (b_.automation) b_.non_unique = true;
    }

    ~AppImpl() override {
        *life_ = false;
        exiting_ = true;
        destroy_windows();
        tray_.reset();
        if (context_) g_object_unref(context_);
        if (gapp_) g_object_unref(gapp_);
    }

    // --- run and exit ------------------------------------------------------------------

    int run(std::function<void(App&, RunEvent)> on_run_event) override {
        detail::mark_main_thread();
        on_run_event_ = std::move(on_run_event);
        GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
        if (!b_.non_unique && !session_bus_reachable()) {
            log_line("no session bus: running as a separate copy");
            b_.non_unique = true;
        }
        if (b_.non_unique) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
        gapp_ = gtk_application_new(config_.identifier.c_str(), flags);
        g_signal_connect(gapp_, "command-line", G_CALLBACK(on_command_line), this);

        guint term = g_unix_signal_add(SIGTERM, on_unix_signal, this);
        guint intr = g_unix_signal_add(SIGINT, on_unix_signal, this);

        std::vector<std::string> args = b_.args;
        if (args.empty()) args.push_back("brindlemarsh");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = g_application_run(G_APPLICATION(gapp_), static_cast<int>(args.size()), argv.data());

        g_source_remove(term);
        g_source_remove(intr);
        destroy_windows();
        tray_.reset();
        if (!primary_) return rc;  // a second copy: its arguments went to the running one

        if (restart_) {
            // Release the single-instance name before the new copy asks for it.
            g_clear_object(&gapp_);
            if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
                g_dbus_connection_flush_sync(bus, nullptr, nullptr);
                g_object_unref(bus);
            }
            spawn_new_copy();
        }
        return status_;
    }

    void exit(int status) override {
        post([this, status] { do_exit(status); });
    }

    void restart() override {
        post([this] {
            restart_ = true;
            do_exit(0);
        });
    }

    // --- events to the page ------------------------------------------------------------

    void emit(const std::string& event, const json& payload) override { queue_event(event, dump_lossy(payload)); }

    void emit_json_text(const std::string& event, const std::string& payload_json) override {
        // Only well-formed text goes into the page's script as it stands.
        if (!json::accept(payload_json)) return;  // not JSON: nothing the page could read
        if (!text::is_valid_utf8(payload_json)) {
            emit(event, json::parse(payload_json));
            return;
        }
        queue_event(event, payload_json);
    }

    void queue_event(const std::string& event, const std::string& payload_text) {
        std::string script =
            "window.__brind&&window.__brind.__emit(" + dump_lossy(json(event)) + "," + payload_text + ")";
        {
            std::lock_guard lock(events_mutex_);
            events_.push_back(std::move(script));
            if (drain_posted_) return;
            drain_posted_ = true;
        }
        post([this] { drain_events(); });
    }

    // --- windows -----------------------------------------------------------------------

    bool window_exists(const std::string& label) override {
        return on_main(false, [&] { return find(label) != nullptr; });
    }
    bool window_show(const std::string& label) override {
        return with_window(label, [](WindowRec& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
    }
    bool window_hide(const std::string& label) override {
        return with_window(label, [](WindowRec& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
    }
    bool window_focus(const std::string& label) override {
        return with_window(label, [](WindowRec& w) {
            gtk_window_present_with_time(w.window, GDK_CURRENT_TIME);
            gtk_widget_grab_focus(GTK_WIDGET(w.view));
        });
    }
    bool window_unminimize(const std::string& label) override {
        return with_window(label, [](WindowRec& w) { gtk_window_deiconify(w.window); });
    }
    bool window_center(const std::string& label) override {
        return with_window(label, [](WindowRec& w) { center(w.window); });
    }
    bool window_reload(const std::string& label) override {
        return with_window(label, [](WindowRec& w) { webkit_web_view_reload(w.view); });
    }
    bool window_close(const std::string& label) override {
        return with_window(label, [](WindowRec& w) { gtk_widget_destroy(GTK_WIDGET(w.window)); });
    }
    std::optional<bool> window_visible(const std::string& label) override {
        return on_main(std::optional<bool>(), [&]() -> std::optional<bool> {
            WindowRec* w = find(label);
            if (!w) return std::nullopt;
            return gtk_widget_get_visible(GTK_WIDGET(w->window)) != FALSE;
        });
    }
    std::optional<bool> window_minimized(const std::string& label) override {
        return on_main(std::optional<bool>(), [&]() -> std::optional<bool> {
            WindowRec* w = find(label);
            if (!w) return std::nullopt;
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
            return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
        });
    }
    std::optional<WindowBounds> window_outer_bounds(const std::string& label) override {
        return on_main(std::optional<WindowBounds>(), [&]() -> std::optional<WindowBounds> {
            WindowRec* w = find(label);
            if (!w) return std::nullopt;
            int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
            GdkRectangle r{};
            if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window))) {
                gdk_window_get_frame_extents(gdk, &r);
            } else {
                gtk_window_get_position(w->window, &r.x, &r.y);
                gtk_window_get_size(w->window, &r.width, &r.height);
            }
            return WindowBounds{r.x * scale, r.y * scale, static_cast<std::uint32_t>(std::max(0, r.width * scale)),
                                static_cast<std::uint32_t>(std::max(0, r.height * scale))};
        });
    }
    std::vector<Monitor> monitors() override {
        return on_main(std::vector<Monitor>(), [] {
            std::vector<Monitor> out;
            GdkDisplay* display = gdk_display_get_default();
            if (!display) return out;
            for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
                GdkMonitor* m = gdk_display_get_monitor(display, i);
                GdkRectangle g{};
                gdk_monitor_get_geometry(m, &g);
                int s = gdk_monitor_get_scale_factor(m);
                out.push_back({g.x * s, g.y * s, g.width * s, g.height * s});
            }
            return out;
        });
    }
    bool terminate_web_process(const std::string& label) override {
        return with_window(label, [](WindowRec& w) { webkit_web_view_terminate_web_process(w.view); });
    }
    std::optional<std::string> webview_uri(const std::string& label) override {
        return on_main(std::optional<std::string>(), [&]() -> std::optional<std::string> {
            WindowRec* w = find(label);
            if (!w) return std::nullopt;
            const char* uri = webkit_web_view_get_uri(w->view);
            return std::string(uri ? uri : "");
        });
    }
    GtkWindow* gtk_window_of(const std::string& label) override {
        if (!is_main_thread()) return nullptr;
        WindowRec* w = find(label);
        return w ? w->window : nullptr;
    }

    void evaluate_script(const std::string& label, const std::string& script,
                         std::function<void(Result<json>)> done) override {
        post([this, label, script, done = std::move(done)]() mutable {
            WindowRec* w = find(label);
            if (!w) {
                if (done) done(fail("no window " + label));
                return;
            }
            auto* cb = done ? new std::function<void(Result<json>)>(std::move(done)) : nullptr;
            webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, on_script_done, cb);
        });
    }

    void call_async_script(const std::string& label, const std::string& body,
                           std::function<void(Result<json>)> done) override {
        post([this, label, body, done = std::move(done)]() mutable {
            WindowRec* w = find(label);
            if (!w) {
                if (done) done(fail("no window " + label));
                return;
            }
            auto* cb = done ? new std::function<void(Result<json>)>(std::move(done)) : nullptr;
            webkit_web_view_call_async_javascript_function(w->view, body.c_str(), static_cast<gssize>(body.size()),
                                                           nullptr, nullptr, nullptr, nullptr, on_async_done, cb);
        });
    }

    // --- services ----------------------------------------------------------------------

    Result<std::string> app_data_dir() override {
        gchar* path = g_build_filename(g_get_user_data_dir(), config_.identifier.c_str(), nullptr);
        std::string out = path;
        g_free(path);
        if (g_mkdir_with_parents(out.c_str(), 0700) != 0)
            return fail(os_error("could not create the data folder " + out, errno));
        return out;
    }

    Result<void> notify(const std::string& title, const std::string& body) override {
        return detail::send_notification(config_.product_name, notification_icon(), title, body);
    }

    Result<void> set_autostart(bool enabled) override {
        std::string path = detail::autostart_entry_path(config_.identifier);
        if (!enabled) return detail::remove_autostart_entry(path);
        std::string exe = program_path();
        if (exe.empty()) return fail("could not find the program's own path for the start-at-login entry");
        std::vector<std::string> argv{exe};
        argv.insert(argv.end(), b_.autostart_args.begin(), b_.autostart_args.end());
        return detail::write_autostart_entry(path, config_.product_name, argv);
    }

    bool autostart_enabled() override {
        return detail::autostart_entry_enabled(detail::autostart_entry_path(config_.identifier));
    }

    Result<void> create_tray(const std::string& tooltip, std::vector<TrayItem> items) override {
        Result<void> out = fail("the main thread did not answer");
        on_main(0, [&] {
            std::vector<detail::TrayEntry> entries;
            for (auto& i : items) entries.push_back({i.id, i.label, std::move(i.activate)});
            auto tray = detail::create_indicator(config_.identifier, config_.icon_name, tooltip, std::move(entries));
            if (!tray) {
                out = fail(tray.error());
            } else {
                tray_ = std::move(*tray);
                out = {};
            }
            return 0;
        });
        return out;
    }

    void tray_shown(std::function<void(bool)> answer) override {
        post([this, answer = std::move(answer)]() mutable {
            if (!tray_) return answer(false);
            tray_->when_shown_known(std::move(answer));
        });
    }

private:
    // --- main-thread plumbing ----------------------------------------------------------

    // Posts to the main loop; the task is skipped when this application is gone by then.
    void post(std::function<void()> task) {
        std::weak_ptr<bool> life = life_;
        run_on_main([life, task = std::move(task)] {
            if (auto alive = life.lock(); alive && *alive) task();
        });
    }

    template <typename R, typename F>
    R on_main(R fallback, F&& f) {
        if (is_main_thread()) return f();
        if (!loop_running_.load()) return fallback;
        R out = fallback;
        run_on_main_and_wait([&] { out = f(); }, k_main_wait);
        return out;
    }

    template <typename F>
    bool with_window(const std::string& label, F&& f) {
        return on_main(false, [&] {
            WindowRec* w = find(label);
            if (!w) return false;
            f(*w);
            return true;
        });
    }

    WindowRec* find(const std::string& label) {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second.get();
    }

    static bool session_bus_reachable() {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            g_error_free(error);
            return false;
        }
        g_object_unref(bus);
        return true;
    }

    std::string notification_icon() const {
        if (config_.icon_name.starts_with('/')) return "file://" + config_.icon_name;
        return config_.icon_name;
    }

    void spawn_new_copy() {
        std::vector<std::string> args = b_.args.empty() ? own_command_line() : b_.args;
        std::string exe = program_path();
        if (exe.empty() || args.empty()) {
            log_line("restart: could not find the program to start");
            return;
        }
        args[0] = exe;
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        GError* error = nullptr;
        // The new copy gets its own session so that it outlives our process group.
        if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, [](gpointer) { setsid(); }, nullptr,
                           nullptr, &error)) {
            log_line(std::string("restart: could not start the new copy: ") + error->message);
            g_error_free(error);
        }
    }

    // --- start-up ----------------------------------------------------------------------

    static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
        auto* self = static_cast<AppImpl*>(data);
        if (g_application_command_line_get_is_remote(line)) {
            int argc = 0;
            gchar** argv = g_application_command_line_get_arguments(line, &argc);
            std::vector<std::string> args(argv, argv + argc);
            g_strfreev(argv);
            const gchar* cwd = g_application_command_line_get_cwd(line);
            if (self->b_.on_second_instance) self->b_.on_second_instance(*self, std::move(args), cwd ? cwd : "");
            return 0;
        }
        if (!self->primary_) self->start_primary();
        return 0;
    }

    void start_primary() {
        primary_ = true;
        loop_running_ = true;
        g_application_hold(G_APPLICATION(gapp_));

        context_ = webkit_web_context_new();
        detail::register_app_scheme(context_, config_.csp);
        if (b_.automation) {
            webkit_web_context_set_automation_allowed(context_, TRUE);
            g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
        }
        if (!config_.icon_name.empty()) {
            if (config_.icon_name.starts_with('/'))
                gtk_window_set_default_icon_from_file(config_.icon_name.c_str(), nullptr);
            else
                gtk_window_set_default_icon_name(config_.icon_name.c_str());
        }
        for (const auto& wc : config_.windows) create_window(wc);

        if (b_.setup) {
            Result<void> r;
            try {
                r = b_.setup(*this);
            } catch (const std::exception& e) {
                r = fail(Error("setup threw an exception", Error(e.what())));
            }
            if (!r) {
                log_line("setup failed: " + r.error().long_form());
                do_exit(1);
                return;
            }
        }
        if (exiting_) return;
        for (auto& [label, w] : windows_) {
            webkit_web_view_load_uri(w->view, detail::page_uri(w->config.url).c_str());
            if (w->config.visible) gtk_widget_show(GTK_WIDGET(w->window));
        }
        if (on_run_event_) on_run_event_(*this, RunEvent::Ready);
    }

    void create_window(const WindowConfig& wc) {
        auto rec = std::make_unique<WindowRec>();
        rec->app = this;
        rec->config = wc;
        rec->window = GTK_WINDOW(gtk_application_window_new(gapp_));
        gtk_window_set_title(rec->window, wc.title.empty() ? config_.product_name.c_str() : wc.title.c_str());
        gtk_window_set_default_size(rec->window, wc.width, wc.height);
        gtk_window_set_resizable(rec->window, wc.resizable);
        gtk_window_set_decorated(rec->window, wc.decorations);
        if (wc.min_width > 0 || wc.min_height > 0) {
            GdkGeometry hints{};
            hints.min_width = wc.min_width;
            hints.min_height = wc.min_height;
            gtk_window_set_geometry_hints(rec->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        }

        rec->content = webkit_user_content_manager_new();
        // Only the windows that may run commands get the channel at all.
        if (label_may_invoke(wc.label)) {
            webkit_user_content_manager_register_script_message_handler_with_reply(rec->content, k_channel, nullptr);
            g_signal_connect(rec->content, (std::string("script-message-with-reply-received::") + k_channel).c_str(),
                             G_CALLBACK(on_script_message), rec.get());
        }
        bool automated = b_.automation && wc.label == "main";
        rec->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                 "user-content-manager", rec->content,
                                                 "is-controlled-by-automation", automated, nullptr));
        if (std::getenv("BRIND_WEB_CONSOLE"))
            webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(rec->view), TRUE);
        g_signal_connect(rec->view, "load-changed", G_CALLBACK(on_load_changed), rec.get());
        g_signal_connect(rec->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), rec.get());
        g_signal_connect(rec->view, "close", G_CALLBACK(on_view_close), rec.get());
        gtk_container_add(GTK_CONTAINER(rec->window), GTK_WIDGET(rec->view));
        gtk_widget_show(GTK_WIDGET(rec->view));
        g_signal_connect(rec->window, "delete-event", G_CALLBACK(on_delete_event), rec.get());
        g_signal_connect(rec->window, "destroy", G_CALLBACK(on_destroy), rec.get());
        windows_[wc.label] = std::move(rec);
    }

    void destroy_windows() {
        std::vector<GtkWindow*> list;
        for (auto& [label, w] : windows_) list.push_back(w->window);
        for (GtkWindow* win : list) gtk_widget_destroy(GTK_WIDGET(win));
        windows_.clear();
    }

    void do_exit(int status) {
        if (exiting_) return;
        exiting_ = true;
        status_ = status;
        if (on_run_event_) {
            on_run_event_(*this, RunEvent::ExitRequested);
            on_run_event_(*this, RunEvent::Exit);
        }
        tray_.reset();
        destroy_windows();
        loop_running_ = false;
        if (gapp_) {
            if (primary_) g_application_release(G_APPLICATION(gapp_));
            g_application_quit(G_APPLICATION(gapp_));
        }
    }

    static gboolean on_unix_signal(gpointer data) {
        static_cast<AppImpl*>(data)->do_exit(0);
        return G_SOURCE_CONTINUE;
    }

    // --- automation --------------------------------------------------------------------

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        auto* self = static_cast<AppImpl*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, self->config_.product_name.c_str());
        unsigned v[3] = {0, 0, 0};
        std::sscanf(self->config_.version.c_str(), "%u.%u.%u", &v[0], &v[1], &v[2]);
        webkit_application_info_set_version(info, v[0], v[1], v[2]);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
    }

    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
        WindowRec* main = static_cast<AppImpl*>(data)->find("main");
        return main ? main->view : nullptr;
    }

    // --- web view and window signals ---------------------------------------------------

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* w = static_cast<WindowRec*>(data);
        AppImpl* self = w->app;
        if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
        bool finished = event == WEBKIT_LOAD_FINISHED;
        const char* uri = webkit_web_view_get_uri(view);
        // Events and close requests go only to our own page, never to whatever else the
        // view may show.
        w->page_ready = finished && uri && std::string_view(uri).starts_with(k_app_origin);
        std::string label = w->config.label;
        if (self->b_.page_load) self->b_.page_load(*self, label, uri ? uri : "", finished);
        if (finished && label == "main") self->drain_events();
    }

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        static_cast<WindowRec*>(data)->page_ready = false;
    }

    static void on_view_close(WebKitWebView*, gpointer data) {
        auto* w = static_cast<WindowRec*>(data);
        std::string label = w->config.label;
        AppImpl* self = w->app;
        self->post([self, label] { self->window_close(label); });
    }

    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<WindowRec*>(data);
        if (w->config.label != "main") return FALSE;
        // The page decides (keep running in the tray or close); without a live page to ask,
        // hide rather than leave a window that cannot be closed.
        if (w->page_ready)
            w->app->emit("window-close-requested", json{{"label", w->config.label}});
        else
            gtk_widget_hide(GTK_WIDGET(w->window));
        return TRUE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* w = static_cast<WindowRec*>(data);
        AppImpl* self = w->app;
        g_signal_handlers_disconnect_by_data(w->view, w);
        g_signal_handlers_disconnect_by_data(w->content, w);
        g_object_unref(w->content);
        w->content = nullptr;
        auto it = self->windows_.find(w->config.label);
        if (it != self->windows_.end() && it->second.get() == w) {
            auto keep = std::move(it->second);  // freed at the end of this handler
            self->windows_.erase(it);
            if (self->windows_.empty() && !self->exiting_) self->do_exit(0);
        }
    }

    static void on_script_done(GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(Result<json>)>> done(static_cast<std::function<void(Result<json>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
        finish_script(std::move(done), value, error);
    }

    static void on_async_done(GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(Result<json>)>> done(static_cast<std::function<void(Result<json>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        finish_script(std::move(done), value, error);
    }

    static void finish_script(std::unique_ptr<std::function<void(Result<json>)>> done, JSCValue* value,
                              GError* error) {
        Result<json> out = value ? js_value_to_json(value)
                                 : Result<json>(fail(error ? error->message : "the script failed"));
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        if (done && *done) (*done)(std::move(out));
    }

    void drain_events() {
        std::deque<std::string> batch;
        {
            std::lock_guard lock(events_mutex_);
            drain_posted_ = false;
            WindowRec* main = find("main");
            if (!main) {
                events_.clear();  // nobody left to tell
                return;
            }
            if (!main->page_ready) return;  // delivered when the page has loaded
            batch.swap(events_);
        }
        WindowRec* main = find("main");
        for (const auto& script : batch)
            webkit_web_view_evaluate_javascript(main->view, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    // --- the command channel -----------------------------------------------------------

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                      gpointer data) {
        auto* w = static_cast<WindowRec*>(data);
        w->app->receive(*w, message, reply);
        return TRUE;
    }

    void receive(WindowRec& w, JSCValue* message, WebKitScriptMessageReply* reply) {
        std::string text;
        if (jsc_value_is_string(message)) {
            gchar* s = jsc_value_to_string(message);
            text = s ? s : "";
            g_free(s);
        }
        // Read strictly, like every JSON text from outside: a key given twice (an answer's
        // `answers`, say) is refused instead of its last copy silently winning.
        auto strict = brind::json::parse_strict(text);
        json parsed = strict ? std::move(*strict) : json();
        std::string name;
        if (parsed.is_object() && parsed.contains("cmd") && parsed["cmd"].is_string())
            name = parsed["cmd"].get<std::string>();
        auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message), name);

        const char* uri = webkit_web_view_get_uri(w.view);
        if (!label_may_invoke(w.config.label) || !uri || !std::string_view(uri).starts_with(k_app_origin)) {
            pending->deliver({false, json(k_refused)});
            return;
        }
        if (!strict) {
            pending->deliver({false, json("invalid command message: " + strict.error().message())});
            return;
        }
        if (name.empty()) {
            pending->deliver({false, json("invalid command message: expected a JSON text {\"cmd\": name, \"args\": {...}}")});
            return;
        }

        Invocation call;
        call.name = name;
        call.webview_label = w.config.label;
        if (auto raw = parsed.find("raw"); raw != parsed.end()) {
            if (!raw->is_string()) {
                pending->deliver({false, json("invalid command message: raw bytes must be base64 text")});
                return;
            }
            gsize len = 0;
            guchar* bytes = g_base64_decode(raw->get_ref<const std::string&>().c_str(), &len);
            call.payload = std::vector<std::uint8_t>(bytes, bytes + len);
            g_free(bytes);
        } else if (auto args = parsed.find("args"); args != parsed.end() && !args->is_null()) {
            call.payload = std::move(*args);
        }
        call.reply = Reply([pending](ReplyOutcome outcome) { pending->deliver(std::move(outcome)); });
        pending.reset();
        dispatch(std::move(call));
    }

    void dispatch(Invocation call) {
        // Our own copy keeps the reply alive until we know whether the handler took it, so
        // that a name nobody knows is answered "not found" rather than "ended without an answer".
        Reply reply = call.reply;
        std::string name = call.name;
        bool handled = false;
        if (b_.command_handler) {
            try {
                handled = b_.command_handler(std::move(call));
            } catch (const std::exception& e) {
                reply.error("Command " + name + " failed: " + e.what());
                return;
            }
        }
        if (!handled) reply.error("Command " + name + " not found");
    }

    Builder b_;
    GtkApplication* gapp_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    std::map<std::string, std::unique_ptr<WindowRec>> windows_;  // main thread only
    std::function<void(App&, RunEvent)> on_run_event_;
    std::unique_ptr<detail::Tray> tray_;
    std::shared_ptr<bool> life_ = std::make_shared<bool>(true);
    std::atomic<bool> loop_running_{false};
    bool primary_ = false;
    bool exiting_ = false;
    bool restart_ = false;
    int status_ = 0;

    std::mutex events_mutex_;  // guards events_ and drain_posted_
    std::deque<std::string> events_;
    bool drain_posted_ = false;
};

void center(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        return;
    }
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    gtk_window_move(window, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
}

}  // namespace

Result<std::unique_ptr<App>> build(Builder builder) {
    detail::mark_main_thread();
    const AppConfig& c = builder.config;
    if (!g_application_id_is_valid(c.identifier.c_str()))
        return fail("the application identifier \"" + c.identifier + "\" is not valid");
    bool has_main = false;
    std::vector<std::string> labels;
    for (const auto& w : c.windows) {
        if (w.label.empty()) return fail("a window of the configuration has no label");
        if (std::find(labels.begin(), labels.end(), w.label) != labels.end())
            return fail("the configuration has two windows labelled \"" + w.label + "\"");
        labels.push_back(w.label);
        has_main = has_main || w.label == "main";
    }
    if (!has_main) return fail("the configuration has no window \"main\"");
    if (!gtk_init_check(nullptr, nullptr)) return fail("could not open a display (no X11 or Wayland session)");
    if (builder.args.empty()) builder.args = own_command_line();
    return std::unique_ptr<App>(std::make_unique<AppImpl>(std::move(builder)));
}

}  // namespace brind::shell
