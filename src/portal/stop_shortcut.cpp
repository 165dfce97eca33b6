#include "portal/stop_shortcut.hpp"

#include "platform/runtime.hpp"
#include "platform/text.hpp"

#include <cstdio>
#include <system_error>
#include <thread>

namespace brind::portal {

namespace {

// Only the connection closing (or, for the stop key, the portal leaving) ends these loops; the
// stop key's waits are short so that a departure is seen soon.
constexpr std::chrono::milliseconds k_listen_slice{60'000};
constexpr std::chrono::milliseconds k_stop_key_slice{200};

bool blank(const std::optional<std::string>& text) { return !text || text::trim(*text).empty(); }

void write_log(const StopShortcutThreads& threads, std::string_view line) {
    if (threads.log) {
        threads.log(line);
        return;
    }
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

dbus::SignalMatch shortcut_signal(const std::string& owner, std::string_view member) {
    return dbus::SignalMatch{.sender = owner, .path = std::string(k_portal_path),
                             .interface = std::string(k_global_shortcuts_interface), .member = std::string(member)};
}

// The body of the shortcut watcher: the stop shortcut left without a key takes the agent off
// the controls.
void check_stop_shortcut_bound(std::string session, dbus::Subscription changes,
                               std::shared_ptr<StopShortcutThreads> threads) {
    for (;;) {
        auto got = changes.next(k_listen_slice);
        if (!got) return;
        if (!*got) continue;
        dbus::Reader body(**got);
        if ((*got)->signature() != "oa(sa{sv})") continue;
        auto handle = body.object_path();
        if (!handle) continue;
        auto list = read_shortcut_list(body);
        if (!list) continue;
        bool lost_key = false;
        for (const auto& entry : *list) {
            if (entry.id != k_stop_shortcut_id || !blank(entry.info.trigger_description)) continue;
            lost_key = true;
            break;
        }
        if (!lost_key || *handle != session || threads->retired.load()) continue;
        {
            auto state = lock_portal_state();
            state->stop_shortcut.reset();
            state->session.reset();
            state->notice = std::string(k_stop_shortcut_no_key_text);
        }
        signal_portal_change();
    }
}

// Steps up to the outcome; the Activated subscription is made first so no press is missed.
struct SetUp {
    StopShortcut shortcut;
    dbus::Subscription activated;
    dbus::Subscription changed;
    dbus::Subscription owner_changes;
};

Result<SetUp> set_up_stop_shortcut(const std::shared_ptr<StopShortcutThreads>& threads) {
    std::shared_ptr<dbus::Connection> connection = TRY(register_portal_app_id());
    const std::string owner = TRY(connection->name_owner(k_portal_bus_name, portal_limits().reply.load()));
    dbus::Subscription activated = TRY(connection->subscribe(shortcut_signal(owner, "Activated")));
    // Signals count only from this owner, so once it leaves the bus no stop key can come.
    dbus::Subscription owner_changes = TRY(connection->subscribe(
        dbus::SignalMatch{.sender = "org.freedesktop.DBus", .path = "/org/freedesktop/DBus",
                          .interface = "org.freedesktop.DBus", .member = "NameOwnerChanged",
                          .arg0 = std::string(k_portal_bus_name)}));
    std::string session =
        TRY(open_portal_session(connection, k_global_shortcuts_interface, k_stop_shortcut_not_added_text));
    PortalProxy shortcuts = TRY(portal_proxy(connection, k_global_shortcuts_interface));
    auto bound = TRY(bind_stop_shortcut(shortcuts, session));
    auto entry = find_stop_shortcut(bound.value_or(std::vector<BoundShortcut>{}));
    if (!entry) return fail(std::string(k_stop_shortcut_not_added_text));
    if (blank(entry->info.trigger_description)) return fail(std::string(k_stop_shortcut_no_key_text));
    dbus::Subscription changed = TRY(connection->subscribe(shortcut_signal(owner, "ShortcutsChanged")));
    StopShortcut shortcut{.trigger = *entry->info.trigger_description, .connection = std::move(connection),
                          .shortcut_session = std::move(session), .threads = threads};
    return SetUp{std::move(shortcut), std::move(activated), std::move(changed), std::move(owner_changes)};
}

// Until the connection closes or the portal leaves the bus.
void listen_for_stop(const std::string& session, SetUp& set_up, const StopShortcutThreads& threads) {
    dbus::Subscription& activated = set_up.activated;
    for (;;) {
        if (auto gone = set_up.owner_changes.next(std::chrono::milliseconds(0)); !gone || *gone) return;
        auto got = activated.next(k_stop_key_slice);
        if (!got) return;
        if (!*got) continue;
        if ((*got)->signature() != "osta{sv}") continue;
        dbus::Reader body(**got);
        auto handle = body.object_path();
        auto id = body.string();
        if (!handle || !id || !body.uint64() || !body.variant_dict()) continue;
        if (*handle == session && *id == k_stop_shortcut_id && !threads.retired.load()) signal_portal_change();
    }
}

}  // namespace

Result<std::shared_ptr<dbus::Connection>> register_portal_app_id() {
    auto opened = dbus::Connection::open_session();
    if (!opened) return fail(bus_unreachable_error());
    std::shared_ptr<dbus::Connection> connection = std::move(*opened);
    // A host without the Registry (or one that refuses) is no reason to stop.
    if (auto registry = portal_proxy(connection, k_registry_interface))
        (void)registry->call("Register", [](dbus::Writer& w) {
            w.string(k_app_id);
            w.open_array("{sv}").close();
        });
    return connection;
}

void watch_stop_shortcut(runtime::Sender<StopShortcutOutcome> outcome, std::shared_ptr<StopShortcutThreads> threads) {
    auto set_up = set_up_stop_shortcut(threads);
    if (!set_up) {
        outcome.send(fail(set_up.error()));
        return;
    }
    const std::string session = set_up->shortcut.shortcut_session;
    std::shared_ptr<dbus::Connection> connection = set_up->shortcut.connection;
    // A starter that no longer waits drops the record; the shortcut is watched all the same.
    outcome.send(StopShortcutOutcome(set_up->shortcut));
    outcome.reset();
    try {
        std::thread(check_stop_shortcut_bound, session, std::move(set_up->changed), threads).detach();
    } catch (const std::system_error& e) {
        write_log(*threads, std::string("wayland-stop: the stop shortcut's key is not watched: ") + e.what());
    }
    listen_for_stop(session, *set_up, *threads);
    set_up->activated = dbus::Subscription();
    set_up->owner_changes = dbus::Subscription();
    // The shortcut's session went with the portal (or the connection): the watcher ends too.
    connection->close();
    if (threads->retired.load()) return;
    {
        auto state = lock_portal_state();
        state->stop_shortcut.reset();
        state->session.reset();
        state->notice = std::string(k_shortcut_service_gone_text);
    }
    // Without a stop key the agent must not keep the controls.
    signal_portal_change();
}

runtime::Receiver<StopShortcutOutcome> start_stop_shortcut(std::function<void(std::string_view)> log) {
    auto channel = runtime::make_channel<StopShortcutOutcome>();
    runtime::Sender<StopShortcutOutcome> sender = std::move(channel.first);
    auto threads = std::make_shared<StopShortcutThreads>();
    threads->log = std::move(log);
    // A thread that cannot start drops the sender, which the starter reads as the service gone.
    (void)runtime::spawn_thread("wayland-stop", [sender, threads]() mutable { watch_stop_shortcut(std::move(sender), threads); });
    return std::move(channel.second);
}

void retire_stop_shortcut(const StopShortcut& shortcut) {
    if (shortcut.threads) shortcut.threads->retired.store(true);
    if (shortcut.connection) shortcut.connection->close();
}

}  // namespace brind::portal
