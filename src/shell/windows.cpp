// Windows by label: each a GTK window holding one web view, created from the configuration,
// the operations on them from any thread, their signals, and scripts run in their pages.
#include "shell/app_impl.hpp"
#include "platform/json.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace brind::shell::detail {

using nlohmann::json;

namespace {

Result<json> js_value_to_json(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return json(nullptr);
    gchar* text = jsc_value_to_json(value, 0);
    if (!text) return json(nullptr);
    // The page's own value, so outside input: the strict reader (depth limit, no key twice).
    Result<json> parsed = brind::json::parse_strict(text);
    g_free(text);
    if (!parsed) return fail("the script's result is not JSON");
    return parsed;
}

void finish_script(std::unique_ptr<std::function<void(Result<json>)>> done, JSCValue* value, GError* error) {
    Result<json> out = value ? js_value_to_json(value)
                             : Result<json>(fail(error ? error->message : "the script failed"));
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    if (done && *done) (*done)(std::move(out));
}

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

// What a window laid over the desktop needs before it is realized: see-through pixels where the
// page draws nothing, and no focus, taskbar entry or place below other windows.
void make_overlay(GtkWindow* window) {
    GtkWidget* widget = GTK_WIDGET(window);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) gtk_widget_set_visual(widget, rgba);
    gtk_widget_set_app_paintable(widget, TRUE);
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_stick(window);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
}

}  // namespace

WindowRec* AppImpl::find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

// --- operations ------------------------------------------------------------------------

bool AppImpl::window_exists(const std::string& label) {
    return on_main(false, [&] { return find(label) != nullptr; });
}

bool AppImpl::window_show(const std::string& label) {
    return with_window(label, [](WindowRec& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
}

bool AppImpl::window_hide(const std::string& label) {
    return with_window(label, [](WindowRec& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
}

bool AppImpl::window_focus(const std::string& label) {
    return with_window(label, [](WindowRec& w) {
        gtk_window_present_with_time(w.window, GDK_CURRENT_TIME);
        gtk_widget_grab_focus(GTK_WIDGET(w.view));
    });
}

bool AppImpl::window_unminimize(const std::string& label) {
    return with_window(label, [](WindowRec& w) { gtk_window_deiconify(w.window); });
}

bool AppImpl::window_center(const std::string& label) {
    return with_window(label, [](WindowRec& w) { center(w.window); });
}

bool AppImpl::window_reload(const std::string& label) {
    return with_window(label, [](WindowRec& w) { webkit_web_view_reload(w.view); });
}

bool AppImpl::window_close(const std::string& label) {
    return with_window(label, [](WindowRec& w) { gtk_widget_destroy(GTK_WIDGET(w.window)); });
}

Result<void> AppImpl::window_open(const WindowConfig& wc) {
    if (!is_main_thread()) return fail(std::string("windows are made on the main thread"));
    if (wc.label.empty() || find(wc.label)) return fail("a window labelled " + wc.label + " exists already");
    create_window(wc);
    WindowRec* w = find(wc.label);
    if (!w) return fail("the window " + wc.label + " could not be made");
    if (wc.overlay) {
        // Realized at once, so that its X windows exist from now on, and given an empty input
        // shape: every pointer event passes through to the windows beneath.
        gtk_widget_realize(GTK_WIDGET(w->window));
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window))) {
            cairo_region_t* none = cairo_region_create();
            gdk_window_input_shape_combine_region(gdk, none, 0, 0);
            cairo_region_destroy(none);
        }
    }
    webkit_web_view_load_uri(w->view, detail::page_uri(wc.url).c_str());
    size_while_hidden(*w);
    return {};
}

bool AppImpl::window_place(const std::string& label, const WindowBounds& b) {
    return with_window(label, [&](WindowRec& w) {
        // GTK places in logical pixels: the window's scale turns the physical ones into them.
        const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w.window)));
        gtk_window_move(w.window, b.x / scale, b.y / scale);
        gtk_window_resize(w.window, std::max<int>(1, static_cast<int>(b.width) / scale),
                          std::max<int>(1, static_cast<int>(b.height) / scale));
    });
}

bool AppImpl::window_input_area(const std::string& label, const std::optional<WindowBounds>& area) {
    return with_window(label, [&](WindowRec& w) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
        if (!gdk) return;
        const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w.window)));
        cairo_region_t* region = cairo_region_create();
        if (area && area->width > 0 && area->height > 0) {
            const cairo_rectangle_int_t r{area->x / scale, area->y / scale,
                                          std::max(1, static_cast<int>(area->width) / scale),
                                          std::max(1, static_cast<int>(area->height) / scale)};
            cairo_region_union_rectangle(region, &r);
        }
        gdk_window_input_shape_combine_region(gdk, region, 0, 0);
        cairo_region_destroy(region);
    });
}

std::optional<bool> AppImpl::window_visible(const std::string& label) {
    return on_main(std::optional<bool>(), [&]() -> std::optional<bool> {
        WindowRec* w = find(label);
        if (!w) return std::nullopt;
        return gtk_widget_get_visible(GTK_WIDGET(w->window)) != FALSE;
    });
}

std::optional<bool> AppImpl::window_minimized(const std::string& label) {
    return on_main(std::optional<bool>(), [&]() -> std::optional<bool> {
        WindowRec* w = find(label);
        if (!w) return std::nullopt;
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
        return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
    });
}

std::optional<bool> AppImpl::window_focused(const std::string& label) {
    return on_main(std::optional<bool>(), [&]() -> std::optional<bool> {
        WindowRec* w = find(label);
        if (!w) return std::nullopt;
        return gtk_window_is_active(w->window) != FALSE;
    });
}

std::vector<std::string> AppImpl::window_labels() {
    return on_main(std::vector<std::string>(), [&] {
        std::vector<std::string> out;
        for (const auto& [label, rec] : windows_) out.push_back(label);
        return out;
    });
}

std::optional<WindowBounds> AppImpl::window_outer_bounds(const std::string& label) {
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

std::vector<Monitor> AppImpl::monitors() {
    return on_main(std::vector<Monitor>(), [] {
        std::vector<Monitor> out;
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return out;
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            GdkRectangle g{};
            gdk_monitor_get_geometry(m, &g);
            int s = gdk_monitor_get_scale_factor(m);
            out.push_back({g.x * s, g.y * s, g.width * s, g.height * s, s});
        }
        return out;
    });
}

bool AppImpl::terminate_web_process(const std::string& label) {
    return with_window(label, [](WindowRec& w) { webkit_web_view_terminate_web_process(w.view); });
}

std::optional<std::string> AppImpl::webview_uri(const std::string& label) {
    return on_main(std::optional<std::string>(), [&]() -> std::optional<std::string> {
        WindowRec* w = find(label);
        if (!w) return std::nullopt;
        const char* uri = webkit_web_view_get_uri(w->view);
        return std::string(uri ? uri : "");
    });
}

GtkWindow* AppImpl::gtk_window_of(const std::string& label) {
    if (!is_main_thread()) return nullptr;
    WindowRec* w = find(label);
    return w ? w->window : nullptr;
}

WebKitWebView* AppImpl::web_view_of(const std::string& label) {
    if (!is_main_thread()) return nullptr;
    WindowRec* w = find(label);
    return w ? w->view : nullptr;
}

void AppImpl::evaluate_script(const std::string& label, const std::string& script,
                              std::function<void(Result<json>)> done) {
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

void AppImpl::call_async_script(const std::string& label, const std::string& body,
                                std::function<void(Result<json>)> done) {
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

// --- creation and destruction ----------------------------------------------------------

// Test runs that check nothing about layout set BRIND_TEST_SMALL_VIEW=WIDTHxHEIGHT: the main
// window opens at that size and every view scrolls without smoothing, so software rendering
// paints less and fewer frames. (A user style sheet that turned off every animation and
// transition was tried: matching it against every element of a long chat slowed the page far
// more than the animations cost.)
namespace {
struct SmallView {
    int width = 0, height = 0;
};
std::optional<SmallView> small_view_for_tests() {
    const char* v = std::getenv("BRIND_TEST_SMALL_VIEW");
    if (!v || !*v) return std::nullopt;
    SmallView out;
    if (std::sscanf(v, "%dx%d", &out.width, &out.height) != 2 || out.width <= 0 || out.height <= 0) out = {};
    return out;
}
}  // namespace

// A window that starts hidden is laid out at the size it will open at: its view would
// otherwise stay 0x0 until the window is shown, so the page would lay itself out for nothing
// and then again, whole, at the moment it asks to be shown. Realizing maps nothing. Done
// after the page's load is asked, so that its web process starts meanwhile.
void AppImpl::size_while_hidden(WindowRec& w) {
    if (w.config.visible || w.config.overlay) return;
    int width = 0, height = 0;
    gtk_window_get_default_size(w.window, &width, &height);
    if (width <= 0 || height <= 0) return;
    GtkAllocation area{0, 0, std::max(width, w.config.min_width), std::max(height, w.config.min_height)};
    GtkRequisition minimum{}, natural{};
    gtk_widget_get_preferred_size(GTK_WIDGET(w.window), &minimum, &natural);  // GTK allocates after measuring
    gtk_widget_realize(GTK_WIDGET(w.window));
    gtk_widget_size_allocate(GTK_WIDGET(w.window), &area);
}

void AppImpl::create_window(const WindowConfig& wc) {
    const std::optional<SmallView> small = small_view_for_tests();
    auto rec = std::make_unique<WindowRec>();
    rec->app = this;
    rec->config = wc;
    rec->window = GTK_WINDOW(gtk_application_window_new(gapp_));
    gtk_window_set_title(rec->window, wc.title.empty() ? config_.product_name.c_str() : wc.title.c_str());
    if (small && small->width > 0 && wc.label == "main")
        gtk_window_set_default_size(rec->window, std::max(small->width, wc.min_width), std::max(small->height, wc.min_height));
    else
        gtk_window_set_default_size(rec->window, wc.width, wc.height);
    gtk_window_set_resizable(rec->window, wc.resizable);
    gtk_window_set_decorated(rec->window, wc.decorations);
    if (wc.overlay) make_overlay(rec->window);
    if (wc.min_width > 0 || wc.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = wc.min_width;
        hints.min_height = wc.min_height;
        gtk_window_set_geometry_hints(rec->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }

    rec->content = webkit_user_content_manager_new();
    connect_channel(*rec);
    bool automated = b_.automation && wc.label == "main";
    rec->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                             "user-content-manager", rec->content,
                                             "is-controlled-by-automation", automated, nullptr));
    if (detail::page_uncomposited(wc.overlay))
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(rec->view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (small) webkit_settings_set_enable_smooth_scrolling(webkit_web_view_get_settings(rec->view), FALSE);
    if (std::getenv("BRIND_WEB_CONSOLE"))
        webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(rec->view), TRUE);
    g_signal_connect(rec->view, "load-changed", G_CALLBACK(on_load_changed), rec.get());
    g_signal_connect(rec->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), rec.get());
    g_signal_connect(rec->view, "close", G_CALLBACK(on_view_close), rec.get());
    if (wc.overlay) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(rec->view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(rec->window), GTK_WIDGET(rec->view));
    gtk_widget_show(GTK_WIDGET(rec->view));
    g_signal_connect(rec->window, "delete-event", G_CALLBACK(on_delete_event), rec.get());
    g_signal_connect(rec->window, "destroy", G_CALLBACK(on_destroy), rec.get());
    windows_[wc.label] = std::move(rec);
}

void AppImpl::destroy_windows() {
    std::vector<GtkWindow*> list;
    for (auto& [label, w] : windows_) list.push_back(w->window);
    for (GtkWindow* win : list) gtk_widget_destroy(GTK_WIDGET(win));
    windows_.clear();
}

// --- web view and window signals -------------------------------------------------------

void AppImpl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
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
    if (label == "main") self->events_page_changed();
}

void AppImpl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* w = static_cast<WindowRec*>(data);
    w->page_ready = false;
    if (w->config.label == "main") w->app->events_page_changed();
}

void AppImpl::on_view_close(WebKitWebView*, gpointer data) {
    auto* w = static_cast<WindowRec*>(data);
    std::string label = w->config.label;
    AppImpl* self = w->app;
    self->post([self, label] { self->window_close(label); });
}

gboolean AppImpl::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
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

void AppImpl::on_destroy(GtkWidget*, gpointer data) {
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
        // Windows laid over the desktop do not keep the program running on their own.
        const bool others_left = std::any_of(self->windows_.begin(), self->windows_.end(),
                                             [](const auto& entry) { return !entry.second->config.overlay; });
        if (!others_left && !self->exiting_) self->do_exit(0);
    }
}

void AppImpl::on_script_done(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<std::function<void(Result<json>)>> done(static_cast<std::function<void(Result<json>)>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
    finish_script(std::move(done), value, error);
}

void AppImpl::on_async_done(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<std::function<void(Result<json>)>> done(static_cast<std::function<void(Result<json>)>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
    finish_script(std::move(done), value, error);
}

}  // namespace brind::shell::detail
