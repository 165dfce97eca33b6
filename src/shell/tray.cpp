// The tray icon: an application indicator from libayatana-appindicator3, loaded at run time
// so that the program still starts (without a tray) where the library is missing.
#include "shell/detail.hpp"
#include "shell/shell.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <mutex>
#include <utility>

namespace brind::shell::detail {

namespace {

// The few entry points we call, declared here; enum arguments are passed as int.
using IndicatorNew = GObject* (*)(const gchar* id, const gchar* icon_name, int category);
using IndicatorSetStatus = void (*)(GObject* indicator, int status);
using IndicatorSetMenu = void (*)(GObject* indicator, GtkMenu* menu);
using IndicatorSetTitle = void (*)(GObject* indicator, const gchar* title);
using IndicatorSetThemePath = void (*)(GObject* indicator, const gchar* path);

constexpr int k_category_application_status = 0;
constexpr int k_status_active = 1;

struct IndicatorLibrary {
    IndicatorNew create = nullptr;
    IndicatorSetStatus set_status = nullptr;
    IndicatorSetMenu set_menu = nullptr;
    IndicatorSetTitle set_title = nullptr;
    IndicatorSetThemePath set_theme_path = nullptr;
    std::string error;
};

const IndicatorLibrary& library() {
    static IndicatorLibrary lib;
    static std::once_flag once;
    std::call_once(once, [] {
        void* handle = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            lib.error = why ? why : "not found";
            return;
        }
        lib.create = reinterpret_cast<IndicatorNew>(dlsym(handle, "app_indicator_new"));
        lib.set_status = reinterpret_cast<IndicatorSetStatus>(dlsym(handle, "app_indicator_set_status"));
        lib.set_menu = reinterpret_cast<IndicatorSetMenu>(dlsym(handle, "app_indicator_set_menu"));
        lib.set_title = reinterpret_cast<IndicatorSetTitle>(dlsym(handle, "app_indicator_set_title"));
        lib.set_theme_path =
            reinterpret_cast<IndicatorSetThemePath>(dlsym(handle, "app_indicator_set_icon_theme_path"));
        if (!lib.create || !lib.set_status || !lib.set_menu) lib.error = "the library lacks app_indicator_new";
        // The library stays loaded for the life of the process.
    });
    return lib;
}

// The indicator registers with the desktop's status-notifier watcher over the bus after it
// was made; its "connection-changed" signal tells the outcome (also "no watcher") and every
// later change (a panel that starts after us or goes away).
class IndicatorTray final : public Tray {
public:
    ~IndicatorTray() override {
        if (settle_timer_) g_source_remove(settle_timer_);
        if (indicator_) {
            g_signal_handlers_disconnect_by_data(indicator_, this);
            g_object_unref(indicator_);
        }
        if (menu_) {
            gtk_widget_destroy(GTK_WIDGET(menu_));
            g_object_unref(menu_);
        }
        for (auto& answer : std::exchange(waiting_, {})) answer(false);
    }

    void watch_connection() {
        g_signal_connect(indicator_, "connection-changed", G_CALLBACK(on_connection_changed), this);
        settle_timer_ = g_timeout_add(static_cast<guint>(k_tray_settle_limit.count()), on_settle_limit, this);
    }

    void when_shown_known(std::function<void(bool)> answer) override {
        if (known_) return answer(shown_);
        waiting_.push_back(std::move(answer));
    }

    static void on_activate(GtkMenuItem*, gpointer data) {
        auto* entry = static_cast<TrayEntry*>(data);
        if (entry->activate) entry->activate();
    }

    GObject* indicator_ = nullptr;
    GtkMenu* menu_ = nullptr;
    std::vector<std::unique_ptr<TrayEntry>> entries_;

private:
    void learn(bool shown) {
        shown_ = shown;
        known_ = true;
        if (settle_timer_) g_source_remove(std::exchange(settle_timer_, 0));
        for (auto& answer : std::exchange(waiting_, {})) answer(shown);
    }

    static void on_connection_changed(GObject*, gboolean connected, gpointer self) {
        static_cast<IndicatorTray*>(self)->learn(connected != FALSE);
    }

    // The library said nothing in time: take what it believes now.
    static gboolean on_settle_limit(gpointer data) {
        auto* self = static_cast<IndicatorTray*>(data);
        self->settle_timer_ = 0;
        gboolean connected = FALSE;
        g_object_get(self->indicator_, "connected", &connected, nullptr);
        self->learn(connected != FALSE);
        return G_SOURCE_REMOVE;
    }

    bool known_ = false;
    bool shown_ = false;
    guint settle_timer_ = 0;
    std::vector<std::function<void(bool)>> waiting_;
};

}  // namespace

Result<std::unique_ptr<Tray>> create_indicator(const std::string& id, const std::string& icon,
                                               const std::string& tooltip, std::vector<TrayEntry> items) {
    if (icon.empty()) return fail("the application has no icon for the tray");
    const IndicatorLibrary& lib = library();
    if (!lib.error.empty())
        return fail(Error("the tray library libayatana-appindicator3 is not available", Error(lib.error)));

    std::string icon_name = icon;
    std::string theme_path;
    if (icon.starts_with('/')) {
        // A file: the indicator looks icons up by name, in a theme folder we add.
        gchar* dir = g_path_get_dirname(icon.c_str());
        gchar* base = g_path_get_basename(icon.c_str());
        theme_path = dir;
        icon_name = base;
        g_free(dir);
        g_free(base);
        if (auto dot = icon_name.rfind('.'); dot != std::string::npos && dot > 0) icon_name.resize(dot);
    }

    auto tray = std::make_unique<IndicatorTray>();
    tray->menu_ = GTK_MENU(gtk_menu_new());
    g_object_ref_sink(tray->menu_);
    for (auto& item : items) {
        auto entry = std::make_unique<TrayEntry>(std::move(item));
        GtkWidget* widget = gtk_menu_item_new_with_label(entry->label.c_str());
        g_signal_connect(widget, "activate", G_CALLBACK(IndicatorTray::on_activate), entry.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), widget);
        tray->entries_.push_back(std::move(entry));
    }
    gtk_widget_show_all(GTK_WIDGET(tray->menu_));

    tray->indicator_ = lib.create(id.c_str(), icon_name.c_str(), k_category_application_status);
    if (!tray->indicator_) return fail("the tray icon could not be created");
    tray->watch_connection();
    if (!theme_path.empty() && lib.set_theme_path) lib.set_theme_path(tray->indicator_, theme_path.c_str());
    if (lib.set_title) lib.set_title(tray->indicator_, tooltip.c_str());
    lib.set_menu(tray->indicator_, tray->menu_);
    lib.set_status(tray->indicator_, k_status_active);
    return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace brind::shell::detail
