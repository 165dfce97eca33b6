// Desktop notifications: org.freedesktop.Notifications.Notify on the session bus.
#include "shell/detail.hpp"

#include <gio/gio.h>

namespace brind::shell::detail {

namespace {

constexpr const char* k_service = "org.freedesktop.Notifications";
constexpr const char* k_path = "/org/freedesktop/Notifications";
constexpr int k_timeout_ms = 10000;

GVariant* notify_args(const std::string& app_name, const std::string& icon, const std::string& title,
                      const std::string& body) {
    // The bus refuses invalid UTF-8 outright; send what can be shown.
    auto valid = [](const std::string& s) {
        gchar* v = g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size()));
        std::string out = v;
        g_free(v);
        return out;
    };
    return g_variant_new("(susssasa{sv}i)", valid(app_name).c_str(), 0u, valid(icon).c_str(),
                         valid(title).c_str(), valid(body).c_str(), nullptr, nullptr, -1);
}

Error notify_error(GError* error) {
    g_dbus_error_strip_remote_error(error);
    Error e("Could not show the notification: " + std::string(error->message));
    g_error_free(error);
    return e;
}

}  // namespace

Result<void> send_notification(const std::string& app_name, const std::string& icon,
                               const std::string& title, const std::string& body) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return fail(notify_error(error));
    GVariant* reply = g_dbus_connection_call_sync(bus, k_service, k_path, k_service, "Notify",
                                                  notify_args(app_name, icon, title, body),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                                  k_timeout_ms, nullptr, &error);
    g_object_unref(bus);
    if (!reply) return fail(notify_error(error));
    g_variant_unref(reply);
    return {};
}

void send_notification_async(const std::string& app_name, const std::string& icon,
                             const std::string& title, const std::string& body,
                             std::function<void(Result<void>)> done) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        done(fail(notify_error(error)));
        return;
    }
    auto* cb = new std::function<void(Result<void>)>(std::move(done));
    g_dbus_connection_call(
        bus, k_service, k_path, k_service, "Notify", notify_args(app_name, icon, title, body),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, k_timeout_ms, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::function<void(Result<void>)>> cb(
                static_cast<std::function<void(Result<void>)>*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
            if (!reply) {
                (*cb)(fail(notify_error(error)));
                return;
            }
            g_variant_unref(reply);
            (*cb)({});
        },
        cb);
    g_object_unref(bus);
}

}  // namespace brind::shell::detail
