// The application: GtkApplication (single instance over D-Bus), start-up, the run loop and
// the exit path, the automation hand-over, and the services that need no window.
#include "shell/app_impl.hpp"
#include "shell/file_scope.hpp"

#include <gio/gio.h>
#include <glib-unix.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>

namespace brind::shell {
namespace detail {

void log_line(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

bool has_gpu_render_node(const std::filesystem::path& dri) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dri, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        if (it->path().filename().string().starts_with("renderD")) return true;
    return false;
}

void choose_web_painting(const std::filesystem::path& dri) {
    if (!has_gpu_render_node(dri)) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

bool page_uncomposited(bool overlay, const std::filesystem::path& dri) { return !overlay && !has_gpu_render_node(dri); }

std::vector<std::string> own_command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> out;
    std::string arg;
    while (std::getline(in, arg, '\0')) out.push_back(arg);
    return out;
}

AppImpl::AppImpl(Builder builder) : b_(std::move(builder)) {
    config_ = b_.config;
    if (config_.csp.empty()) config_.csp = default_csp();
    if (b_.automation) b_.non_unique = true;
}

AppImpl::~AppImpl() {
    life_.reset();
    exiting_ = true;
    destroy_windows();
    tray_.reset();
    if (context_) g_object_unref(context_);
    if (gapp_) g_object_unref(gapp_);
}

// --- run and exit ----------------------------------------------------------------------

int AppImpl::run(std::function<void(App&, RunEvent)> on_run_event) {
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

void AppImpl::exit(int status) {
    post([this, status] { do_exit(status); });
}

void AppImpl::restart() {
    post([this] {
        restart_ = true;
        do_exit(0);
    });
}

void AppImpl::do_exit(int status) {
    if (exiting_) return;
    exiting_ = true;
    status_ = status;
    if (on_run_event_) {
        on_run_event_(*this, RunEvent::exit_requested);
        on_run_event_(*this, RunEvent::exit);
    }
    tray_.reset();
    destroy_windows();
    loop_running_ = false;
    if (gapp_) {
        if (primary_) g_application_release(G_APPLICATION(gapp_));
        g_application_quit(G_APPLICATION(gapp_));
    }
}

gboolean AppImpl::on_unix_signal(gpointer data) {
    static_cast<AppImpl*>(data)->do_exit(0);
    return G_SOURCE_CONTINUE;
}

// --- main-thread plumbing --------------------------------------------------------------

void AppImpl::mark(std::string_view step) const {
    if (b_.startup_mark) b_.startup_mark(step);
}

void AppImpl::post(std::function<void()> task) {
    AppHandle(*this).post([task = std::move(task)](App&) { task(); });
}

// --- start-up --------------------------------------------------------------------------

bool AppImpl::session_bus_reachable() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_error_free(error);
        return false;
    }
    g_object_unref(bus);
    return true;
}

int AppImpl::on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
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

void AppImpl::start_primary() {
    mark("shell: application registered");
    primary_ = true;
    loop_running_ = true;
    g_application_hold(G_APPLICATION(gapp_));

    context_ = webkit_web_context_new();
    detail::register_app_scheme(context_, config_.csp);
    detail::register_media_scheme(context_, b_.file_scope ? b_.file_scope : std::make_shared<FileScope>());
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
    mark("shell: web context made");
    for (const auto& wc : config_.windows) create_window(wc);
    // The loads start before setup so that the web processes start beside it. Nothing is
    // served to them until setup returns: their requests and the pages' commands are
    // answered from the main loop, which setup holds.
    for (auto& [label, w] : windows_) webkit_web_view_load_uri(w->view, detail::page_uri(w->config.url).c_str());
    for (auto& [label, w] : windows_) size_while_hidden(*w);
    mark("shell: windows made, page loads asked");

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
    for (auto& [label, w] : windows_)
        if (w->config.visible) gtk_widget_show(GTK_WIDGET(w->window));
    if (on_run_event_) on_run_event_(*this, RunEvent::ready);
}

// --- automation ------------------------------------------------------------------------

void AppImpl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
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

WebKitWebView* AppImpl::on_create_web_view(WebKitAutomationSession*, gpointer data) {
    WindowRec* main = static_cast<AppImpl*>(data)->find("main");
    return main ? main->view : nullptr;
}

// --- services --------------------------------------------------------------------------

Result<void> AppImpl::create_tray(const std::string& tooltip, std::vector<TrayItem> items) {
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

void AppImpl::tray_shown(std::function<void(bool)> answer) {
    post([this, answer = std::move(answer)]() mutable {
        if (!tray_) return answer(false);
        tray_->when_shown_known(std::move(answer));
    });
}

}  // namespace detail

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
    detail::choose_web_painting();
    if (!gtk_init_check(nullptr, nullptr)) return fail("could not open a display (no X11 or Wayland session)");
    if (builder.startup_mark) builder.startup_mark("shell: display open");
    if (builder.args.empty()) builder.args = detail::own_command_line();
    return std::unique_ptr<App>(std::make_unique<detail::AppImpl>(std::move(builder)));
}

}  // namespace brind::shell
