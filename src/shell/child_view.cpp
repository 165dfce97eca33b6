// Web views laid over a window's page, and scripts and pictures of any view by label.
#include "shell/child_view.hpp"
#include "platform/json.hpp"
#include "shell/shell.hpp"

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>

namespace brind::shell {
namespace {

using nlohmann::json;

struct ChildRec {
    ChildViewConfig config;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    ChildRect rect;
    // A load we asked for has not committed yet: the document the view holds is still the
    // one it is leaving (or the empty one a new view starts with).
    bool awaiting_commit = false;
};

// Main thread only.
std::map<std::string, ChildRec*>& children() {
    static auto* table = new std::map<std::string, ChildRec*>;
    return *table;
}

// The labels of the live child views, readable from any thread without a trip to the main one.
std::mutex g_live_mutex;  // guards live_labels()
std::set<std::string>& live_labels() {
    static auto* labels = new std::set<std::string>;
    return *labels;
}

ChildRec* find_child(const std::string& label) {
    auto it = children().find(label);
    return it == children().end() ? nullptr : it->second;
}

ChildRec* find_child_by_widget(GtkWidget* widget) {
    for (auto& [label, rec] : children())
        if (GTK_WIDGET(rec->view) == widget) return rec;
    return nullptr;
}

// One web context per profile folder for the life of the process: WebKit's data manager owns
// its folder, so a second context on the same folder would fight the first one over it.
WebKitWebContext* context_for(const std::filesystem::path& dir) {
    static auto* contexts = new std::map<std::string, WebKitWebContext*>;
    auto it = contexts->find(dir.string());
    if (it != contexts->end()) return it->second;
    std::string data = dir.string();
    std::string cache = (dir / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    std::string cookies = (dir / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context), cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    contexts->emplace(dir.string(), context);
    return context;
}

gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer) {
    ChildRec* rec = find_child_by_widget(widget);
    if (!rec) return FALSE;
    *allocation = GdkRectangle{rec->rect.x, rec->rect.y, rec->rect.width, rec->rect.height};
    return TRUE;
}

// The overlay above a window's page: made on first use by moving the window's own view into it.
GtkOverlay* overlay_of(App& app, const std::string& parent) {
    GtkWindow* window = app.gtk_window_of(parent);
    if (!window) return nullptr;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (child && GTK_IS_OVERLAY(child)) return GTK_OVERLAY(child);
    GtkWidget* overlay = gtk_overlay_new();
    if (child) {
        g_object_ref(child);
        gtk_container_remove(GTK_CONTAINER(window), child);
        gtk_container_add(GTK_CONTAINER(overlay), child);
        g_object_unref(child);
    }
    g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), nullptr);
    gtk_container_add(GTK_CONTAINER(window), overlay);
    gtk_widget_show(overlay);
    return GTK_OVERLAY(overlay);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* rec = static_cast<ChildRec*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    if (!rec->config.allow_navigation || !rec->config.allow_navigation(target)) {
        // A refused load (a redirect among them) never commits: nothing is on its way then.
        rec->awaiting_commit = false;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // The view has no windows of its own: a page that opens one goes there in place.
        webkit_policy_decision_ignore(decision);
        webkit_web_view_load_uri(view, target.c_str());
        rec->awaiting_commit = true;
        return TRUE;
    }
    return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) static_cast<ChildRec*>(data)->awaiting_commit = false;
}

// The load that a newer one replaced fails as cancelled; the newer one is still on its way.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
        static_cast<ChildRec*>(data)->awaiting_commit = false;
    return FALSE;
}

void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* rec = static_cast<ChildRec*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (uri && rec->config.on_address) rec->config.on_address(uri);
}

void on_child_destroy(GtkWidget*, gpointer data) {
    auto* rec = static_cast<ChildRec*>(data);
    g_signal_handlers_disconnect_by_data(rec->view, rec);
    auto it = children().find(rec->config.label);
    if (it != children().end() && it->second == rec) children().erase(it);
    {
        std::lock_guard lock(g_live_mutex);
        live_labels().erase(rec->config.label);
    }
    g_object_unref(rec->content);
    delete rec;
}

WebKitWebView* view_by_label(App& app, const std::string& label) {
    if (ChildRec* rec = find_child(label)) return rec->view;
    return app.web_view_of(label);
}

const char* world_of(const std::string& label, ScriptWorld world) {
    if (world == ScriptWorld::page) return nullptr;
    ChildRec* rec = find_child(label);
    return rec && !rec->config.world.empty() ? rec->config.world.c_str() : nullptr;
}

// Runs `task` on the main thread and waits for it; an error when the main thread did not take
// it up in time.
template <typename F>
Result<void> on_main(F&& task) {
    if (!run_on_main_and_wait(std::forward<F>(task), k_child_create_wait))
        return fail("the window did not take the request in time");
    return {};
}

Result<void> with_child(const std::string& label, std::function<void(ChildRec&)> f) {
    bool found = false;
    TRY(on_main([&] {
        if (ChildRec* rec = find_child(label)) {
            found = true;
            f(*rec);
        }
    }));
    if (!found) return fail("there is no view " + label);
    return {};
}

// A value as JSON: a string holds JSON text the agent's world wrote itself (see
// evaluate_in_view) when `text_answer`; undefined, and what has no JSON form, is null.
json json_of(JSCValue* value, bool text_answer) {
    if (jsc_value_is_undefined(value) || jsc_value_is_null(value)) return json(nullptr);
    gchar* text = text_answer && jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    auto parsed = brind::json::parse_strict(text ? text : "null");
    g_free(text);
    return parsed ? *parsed : json(nullptr);
}

ScriptOutcome outcome_of(JSCValue* value, GError* error, bool text_answer) {
    ScriptOutcome out;
    if (!value) {
        out.kind = ScriptOutcome::Kind::thrown;
        out.error = error && error->message ? error->message : "the script failed";
        if (error) g_error_free(error);
        return out;
    }
    out.value = json_of(value, text_answer);
    g_object_unref(value);
    return out;
}

struct ScriptCall {
    std::function<void(ScriptOutcome)> done;
    bool text_answer = false;  // the page answers JSON text
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    call->done(outcome_of(value, error, call->text_answer));
}

void on_called(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    call->done(outcome_of(value, error, call->text_answer));
}

// The agent world's wrapper around a script: its completion value, awaited when asked, comes
// back as JSON text written by the world's own JSON (which the page cannot replace), so a value
// without a JSON form is null, as the page's structured copy could not carry it anyway.
std::string agent_world_body(const std::string& script, bool await_promise) {
    std::string body = "let __brind_value = eval(" + json(script).dump(-1, ' ', false, json::error_handler_t::replace) + ");\n";
    if (await_promise) body += "__brind_value = await __brind_value;\n";
    body +=
        "let __brind_text;\n"
        "try { __brind_text = JSON.stringify(__brind_value); } catch (e) { __brind_text = undefined; }\n"
        "return __brind_text === undefined ? 'null' : __brind_text;";
    return body;
}

struct SnapshotCall {
    std::function<void(Result<SnapshotPixels>)> done;
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!surface) {
        std::string message = error && error->message ? error->message : "no picture";
        if (error) g_error_free(error);
        call->done(fail("the window could not be captured: " + message));
        return;
    }
    Result<SnapshotPixels> pixels = pixels_from_surface(surface);
    cairo_surface_destroy(surface);
    call->done(std::move(pixels));
}

std::string format_name(cairo_format_t format) {
    switch (format) {
        case CAIRO_FORMAT_INVALID: return "Invalid";
        case CAIRO_FORMAT_A8: return "A8";
        case CAIRO_FORMAT_A1: return "A1";
        case CAIRO_FORMAT_RGB16_565: return "Rgb16_565";
        case CAIRO_FORMAT_RGB30: return "Rgb30";
        default: return "__Unknown(" + std::to_string(static_cast<int>(format)) + ")";
    }
}

std::string unreadable(cairo_status_t status) {
    return std::string("the window's picture could not be read: ") + cairo_status_to_string(status);
}

// The content manager of a child view with its scripts, each run at document start in the
// top frame or in all frames, in the view's own world where it asks for one.
WebKitUserContentManager* content_with_scripts(const ChildViewConfig& config) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    for (const ChildScript& s : config.scripts) {
        WebKitUserContentInjectedFrames frames =
            s.all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
        WebKitUserScript* script =
            s.isolated && !config.world.empty()
                ? webkit_user_script_new_for_world(s.source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                   config.world.c_str(), nullptr, nullptr)
                : webkit_user_script_new(s.source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                         nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    return content;
}

// The web view of a child record, in the context of its profile, with its settings,
// background and signals.
WebKitWebView* new_child_web_view(ChildRec* rec) {
    WebKitSettings* settings = webkit_settings_new();
    // Its pages are the web's: none may read local files through another file page.
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (!rec->config.hardware_acceleration)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                       context_for(rec->config.profile_dir), "user-content-manager",
                                                       rec->content, "settings", settings, nullptr));
    g_object_unref(settings);
    if (rec->config.background) {
        const Rgb& c = *rec->config.background;
        GdkRGBA rgba{c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, 1.0};
        webkit_web_view_set_background_color(view, &rgba);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), rec);
    g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), rec);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), rec);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), rec);
    g_signal_connect(view, "destroy", G_CALLBACK(on_child_destroy), rec);
    return view;
}

// On the main thread: the child view made, listed, laid over its window and sent to its page.
Result<void> create_child_view_on_main(App& app, ChildViewConfig& config) {
    if (find_child(config.label)) return fail("there is already a view " + config.label);
    GtkOverlay* overlay = overlay_of(app, config.parent);
    if (!overlay) return fail("there is no window " + config.parent);
    auto* rec = new ChildRec;
    rec->config = std::move(config);
    rec->rect = rec->config.rect;
    rec->content = content_with_scripts(rec->config);
    rec->view = new_child_web_view(rec);
    children()[rec->config.label] = rec;
    {
        std::lock_guard lock(g_live_mutex);
        live_labels().insert(rec->config.label);
    }
    gtk_overlay_add_overlay(overlay, GTK_WIDGET(rec->view));
    gtk_widget_show(GTK_WIDGET(rec->view));
    webkit_web_view_load_uri(rec->view, rec->config.uri.c_str());
    rec->awaiting_commit = true;  // after the call: it may end an earlier load at once
    return {};
}

}  // namespace

// --- child views ---------------------------------------------------------------------------

Result<void> create_child_view(App& app, ChildViewConfig config) {
    Result<void> outcome = fail("the window did not take the request in time");
    if (!run_on_main_and_wait([&] { outcome = create_child_view_on_main(app, config); }, k_child_create_wait))
        return fail("the window did not take the request in time");
    return outcome;
}

bool child_view_exists(App&, const std::string& label) {
    std::lock_guard lock(g_live_mutex);
    return live_labels().contains(label);
}

Result<void> place_child_view(App& app, const std::string& label, ChildRect rect) {
    AppHandle(app).post([label, rect](App&) {
        if (ChildRec* rec = find_child(label)) {
            rec->rect = rect;
            gtk_widget_queue_resize(GTK_WIDGET(rec->view));
        }
    });
    return {};
}

Result<void> set_child_view_visible(App&, const std::string& label, bool visible) {
    return with_child(label, [visible](ChildRec& rec) {
        if (visible)
            gtk_widget_show(GTK_WIDGET(rec.view));
        else
            gtk_widget_hide(GTK_WIDGET(rec.view));
    });
}

Result<void> load_child_view(App&, const std::string& label, const std::string& uri) {
    return with_child(label, [&uri](ChildRec& rec) {
        webkit_web_view_load_uri(rec.view, uri.c_str());
        rec.awaiting_commit = true;  // after the call: it may end the load it replaces at once
    });
}

Result<void> set_child_view_background(App&, const std::string& label, Rgb colour) {
    return with_child(label, [colour](ChildRec& rec) {
        GdkRGBA rgba{colour[0] / 255.0, colour[1] / 255.0, colour[2] / 255.0, 1.0};
        webkit_web_view_set_background_color(rec.view, &rgba);
    });
}

Result<void> set_child_view_muted(App&, const std::string& label, bool muted) {
    return with_child(label, [muted](ChildRec& rec) { webkit_web_view_set_is_muted(rec.view, muted); });
}

bool child_view_muted(App&, const std::string& label) {
    bool muted = false;
    (void)with_child(label, [&muted](ChildRec& rec) { muted = webkit_web_view_get_is_muted(rec.view); });
    return muted;
}

Result<void> focus_child_view(App&, const std::string& label) {
    return with_child(label, [](ChildRec& rec) { gtk_widget_grab_focus(GTK_WIDGET(rec.view)); });
}

void close_child_view(App& app, const std::string& label) {
    AppHandle(app).post([label](App&) {
        ChildRec* rec = find_child(label);
        if (!rec) return;
        // A closing view's address goes away with it; that is no navigation.
        g_signal_handlers_disconnect_by_func(rec->view, reinterpret_cast<gpointer>(on_uri_changed), rec);
        // Its page may be the reason for closing (a page that stopped answering): its process
        // goes with it rather than spinning on unseen.
        webkit_web_view_terminate_web_process(rec->view);
        gtk_widget_destroy(GTK_WIDGET(rec->view));
    });
}

std::optional<bool> child_view_awaits_load(App&, const std::string& label) {
    std::optional<bool> out;
    run_on_main_and_wait(
        [&] {
            if (ChildRec* rec = find_child(label)) out = rec->awaiting_commit;
        },
        std::chrono::hours(24));
    return out;
}

std::optional<std::string> child_view_uri(App&, const std::string& label) {
    std::optional<std::string> out;
    run_on_main_and_wait(
        [&] {
            if (ChildRec* rec = find_child(label)) {
                const char* uri = webkit_web_view_get_uri(rec->view);
                out = uri ? uri : "";
            }
        },
        std::chrono::hours(24));
    return out;
}

// --- scripts and pictures ------------------------------------------------------------------

void evaluate_in_view(App& app, const std::string& label, std::string script, ScriptWorld world,
                      bool await_promise, std::function<void(ScriptOutcome)> done) {
    AppHandle(app).post([label, script = std::move(script), world, await_promise,
                         done = std::move(done)](App& a) mutable {
        WebKitWebView* view = view_by_label(a, label);
        if (!view) {
            done(ScriptOutcome{ScriptOutcome::Kind::refused, nullptr, "there is no view " + label});
            return;
        }
        const char* world_name = world_of(label, world);
        if (world_name) {
            std::string body = agent_world_body(script, await_promise);
            auto* call = new ScriptCall{std::move(done), true};
            webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()),
                                                           nullptr, world_name, nullptr, nullptr, on_called, call);
            return;
        }
        auto* call = new ScriptCall{std::move(done), false};
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, on_evaluated, call);
    });
}

void snapshot_view(App& app, const std::string& label, std::function<void(Result<SnapshotPixels>)> done) {
    AppHandle(app).post([label, done = std::move(done)](App& a) mutable {
        WebKitWebView* view = view_by_label(a, label);
        if (!view) {
            done(fail("there is no view " + label));
            return;
        }
        auto* call = new SnapshotCall{std::move(done)};
        webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                     on_snapshot, call);
    });
}

Result<SnapshotPixels> pixels_from_surface(cairo_surface_t* surface) {
    if (cairo_status_t status = cairo_surface_status(surface); status != CAIRO_STATUS_SUCCESS)
        return fail(unreadable(status));
    if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) return fail("the window's picture was not an image");
    cairo_format_t format = cairo_image_surface_get_format(surface);
    if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24)
        return fail("the window's picture has an unexpected format (" + format_name(format) + ")");
    const bool has_alpha = format == CAIRO_FORMAT_ARGB32;
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    cairo_surface_flush(surface);
    if (cairo_status_t status = cairo_surface_status(surface); status != CAIRO_STATUS_SUCCESS)
        return fail(unreadable(status));
    {
        // A finished surface still reports success itself; a drawing context made on it does not.
        cairo_t* probe = cairo_create(surface);
        cairo_status_t status = cairo_status(probe);
        cairo_destroy(probe);
        if (status != CAIRO_STATUS_SUCCESS) return fail(unreadable(status));
    }
    // A view with no width has no rows to split its bytes into.
    if (stride <= 0 || width <= 0 || height <= 0) return fail("the window's picture is empty");
    const unsigned char* data = cairo_image_surface_get_data(surface);
    if (!data) return fail(unreadable(CAIRO_STATUS_NULL_POINTER));
    SnapshotPixels out;
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    out.rgba.resize(static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height));
    std::uint8_t* to = out.rgba.data();
    for (int y = 0; y < height; ++y) {
        const unsigned char* row = data + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
        for (int x = 0; x < width; ++x, to += 4) {
            // Cairo's pixel is one native-endian 32-bit word: alpha in the top byte.
            std::uint32_t word;
            std::memcpy(&word, row + static_cast<std::size_t>(x) * 4, 4);
            const std::uint32_t a = has_alpha ? word >> 24 : 255;
            if (a == 0) {
                to[0] = to[1] = to[2] = to[3] = 0;
                continue;
            }
            const std::uint32_t r = (word >> 16) & 0xff, g = (word >> 8) & 0xff, b = word & 0xff;
            if (a == 255) {
                to[0] = static_cast<std::uint8_t>(r);
                to[1] = static_cast<std::uint8_t>(g);
                to[2] = static_cast<std::uint8_t>(b);
            } else {
                to[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (r * 255 + a / 2) / a));
                to[1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (g * 255 + a / 2) / a));
                to[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (b * 255 + a / 2) / a));
            }
            to[3] = static_cast<std::uint8_t>(a);
        }
    }
    return out;
}

}  // namespace brind::shell
