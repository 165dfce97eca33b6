// The remote-control set-up on Wayland and its end, and the notes read from what it left in
// the portal state.

#include "portal/remote_control.hpp"

#include "platform/channel.hpp"
#include "platform/desktop_session.hpp"
#include "portal/stop_shortcut.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <mutex>
#include <system_error>
#include <thread>

namespace brind::portal {

namespace {

std::mutex g_starter_mutex;
ThreadStarter g_starter;

Result<void> start_real_thread(std::string name, std::function<void()> body) {
    try {
        std::thread([name = std::move(name), body = std::move(body)] {
            if (!name.empty()) ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
            body();
        }).detach();
    } catch (const std::system_error& e) {
        return fail(e.code().message());
    }
    return {};
}

void write_option(dbus::Writer& w, std::string_view key, std::uint32_t value) {
    w.open_dict_entry().string(key).open_variant("u").uint32(value).close().close();
}

// Step 4: the stored stop shortcut, or one bound now by a new "wayland-stop" thread, which
// lives on to watch it.
Result<void> ensure_stop_shortcut() {
    if (lock_portal_state()->stop_shortcut) return {};
    auto [sender, receiver] = runtime::make_channel<StopShortcutOutcome>();
    auto threads = std::make_shared<StopShortcutThreads>();
    TRY(start_portal_thread("wayland-stop", [sender = std::move(sender), threads]() mutable {
        watch_stop_shortcut(std::move(sender), threads);
    }));
    std::optional<StopShortcutOutcome> outcome = receiver.recv();
    if (!outcome) return fail(std::string(k_shortcut_service_gone_text));
    StopShortcut shortcut = TRY(std::move(*outcome));
    lock_portal_state()->stop_shortcut = std::move(shortcut);
    return {};
}

// Step 3's check of what the desktop offers.
Result<void> check_remote_desktop(const std::shared_ptr<dbus::Connection>& connection) {
    std::optional<std::uint32_t> devices;
    if (auto properties = portal_proxy(connection, "org.freedesktop.DBus.Properties")) {
        auto reply = properties->call("Get", [](dbus::Writer& w) {
            w.string(k_remote_desktop_interface).string("AvailableDeviceTypes");
        });
        if (reply) {
            dbus::Reader body(*reply);
            if (auto value = body.variant("u")) {
                if (auto bits = value->uint32()) devices = *bits;
            }
        }
    }
    const bool both = devices && (*devices & k_keyboard_device) && (*devices & k_pointer_device);
    if (!both || portal_version(connection, k_screen_cast_interface) == 0)
        return fail(std::string(k_no_remote_desktop_text));
    return {};
}

void close_portal_session(const std::shared_ptr<dbus::Connection>& connection, const std::string& handle) {
    if (!connection || handle.empty()) return;
    if (auto session = portal_proxy(connection, k_session_interface, handle)) (void)session->call("Close", {});
}

std::vector<StreamRect> stream_rects(const RemoteStartResults& results) {
    std::vector<StreamRect> out;
    if (!results.streams) return out;
    for (const auto& [node, stream] : *results.streams) {
        StreamRect rect{.node_id = node};
        if (stream.position) std::tie(rect.x, rect.y) = *stream.position;
        if (stream.size) std::tie(rect.width, rect.height) = *stream.size;
        out.push_back(rect);
    }
    return out;
}

// Steps 1 to 14; the session to store, or why there is none.
Result<PortalSession> set_up_remote_control() {
    std::shared_ptr<dbus::Connection> connection = TRY(register_portal_app_id());
    if (portal_version(connection, k_global_shortcuts_interface) == 0)
        return fail(std::string(k_no_global_shortcuts_text));
    TRY(check_remote_desktop(connection));
    TRY(ensure_stop_shortcut());
    const std::string handle = TRY(open_portal_session(connection, k_remote_desktop_interface, k_remote_declined_text));
    PortalProxy remote_desktop = TRY(portal_proxy(connection, k_remote_desktop_interface));
    PortalProxy screen_cast = TRY(portal_proxy(connection, k_screen_cast_interface));
    const std::optional<std::string> token = load_restore_token();
    const auto on_session = [&](dbus::Writer& w) { w.object_path(handle); };
    const auto ignore_results = [](dbus::Reader& results) -> Result<void> {
        TRY(results.variant_dict());
        return {};
    };
    PortalMethod devices{.member = "SelectDevices", .arguments = on_session, .options = [&](dbus::Writer& w) {
                             write_option(w, "types", k_keyboard_device | k_pointer_device);
                             write_option(w, "persist_mode", 2);
                             if (token) w.open_dict_entry().string("restore_token").variant_string(*token).close();
                         }};
    TRY(portal_request(remote_desktop, devices, k_remote_declined_text, ignore_results));
    PortalMethod sources{.member = "SelectSources", .arguments = on_session, .options = [](dbus::Writer& w) {
                             write_option(w, "types", 1);
                             w.open_dict_entry().string("multiple").open_variant("b").boolean(true).close().close();
                         }};
    TRY(portal_request(screen_cast, sources, k_remote_declined_text, ignore_results));
    const RemoteStartResults results = TRY(portal_start_session(remote_desktop, handle));
    if (results.restore_token) save_restore_token(*results.restore_token);
    std::vector<StreamRect> streams = stream_rects(results);
    const bool granted = results.devices && (*results.devices & k_keyboard_device) &&
                         (*results.devices & k_pointer_device) && !streams.empty();
    if (!granted) {
        close_portal_session(connection, handle);
        return fail(std::string(k_remote_declined_text));
    }
    return PortalSession{handle, std::move(streams), std::move(remote_desktop)};
}

}  // namespace

Result<void> start_portal_thread(std::string name, std::function<void()> body) {
    ThreadStarter starter;
    {
        std::lock_guard lock(g_starter_mutex);
        starter = g_starter;
    }
    if (starter) return starter(std::move(name), std::move(body));
    return start_real_thread(std::move(name), std::move(body));
}

void set_thread_starter_for_tests(ThreadStarter starter) {
    std::lock_guard lock(g_starter_mutex);
    g_starter = std::move(starter);
}

void start_wayland_remote_control() {
    auto outcome = set_up_remote_control();
    auto state = lock_portal_state();
    if (outcome) {
        state->session = std::move(*outcome);
        state->notice.reset();
    } else {
        state->notice = outcome.error().message();
    }
    // A failed set-up's connection is already gone, and with it whatever half-made session the
    // portal held for it.
    state->connecting = false;
}

void end_full_control() {
    std::optional<PortalSession> session;
    std::optional<StopShortcut> shortcut;
    {
        auto state = lock_portal_state();
        state->reconnect_tried = false;
        state->notice.reset();
        session = std::exchange(state->session, std::nullopt);
        shortcut = std::exchange(state->stop_shortcut, std::nullopt);
    }
    if (session) close_portal_session(session->remote_desktop.connection, session->handle);
    if (shortcut) {
        close_portal_session(shortcut->connection, shortcut->shortcut_session);
        retire_stop_shortcut(*shortcut);
    }
    std::error_code ec;
    std::filesystem::remove(restore_token_path(), ec);
}

std::optional<std::string> stop_key_label() {
    if (!desktop_session::is_wayland_session()) return std::nullopt;
    auto state = lock_portal_state();
    if (state->stop_shortcut) return state->stop_shortcut->trigger;
    return std::string(k_default_stop_key);
}

std::optional<std::string> full_potential_notice() {
    if (!desktop_session::is_wayland_session()) return std::nullopt;
    auto state = lock_portal_state();
    if (!state->stop_shortcut) return std::nullopt;
    return "Full potential is on. On this desktop, press " + state->stop_shortcut->trigger +
           " to stop the AI at once: Esc alone does not stop it here.";
}

std::optional<std::string> wayland_control_note(const std::function<std::optional<std::string>()>& x11_failure) {
    if (!desktop_session::is_wayland_session()) return x11_failure ? x11_failure() : std::nullopt;
    auto state = lock_portal_state();
    if (state->session && state->stop_shortcut) return std::nullopt;
    if (state->connecting) return std::string(k_connecting_text);
    struct stat info;
    if (!state->reconnect_tried && ::stat(restore_token_path().c_str(), &info) == 0) {
        state->connecting = true;
        state->reconnect_tried = true;
        // The set-up takes the state lock only after its first bus calls, and waits for this
        // note to let go of it.
        auto started = start_portal_thread("", start_wayland_remote_control);
        if (started) return std::string(k_connecting_text);
        // No thread, no set-up: saying "connecting" would never end.
        state->connecting = false;
        state->notice = started.error().message();
    }
    if (state->notice) return *state->notice;
    return std::string(k_absent_session_hint);
}

}  // namespace brind::portal
