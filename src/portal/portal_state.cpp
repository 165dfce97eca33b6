#include "portal/portal_state.hpp"

#include "platform/runtime.hpp"

#include <condition_variable>
#include <functional>

namespace brind::portal {

namespace {

struct StateBox {
    std::mutex mutex;
    PortalState state;
};

StateBox& state_box() {
    static StateBox* box = new StateBox();
    return *box;
}

struct ChangeBox {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t generation = 0;
};

ChangeBox& change_box() {
    static ChangeBox* box = new ChangeBox();
    return *box;
}

// Keeps portal input one call at a time, in the order the callers came; never taken under the
// state lock.
std::mutex& input_lock() {
    static std::mutex* lock = new std::mutex();
    return *lock;
}

bool same_session(const RemoteSession& a, const RemoteSession& b) {
    return a.handle == b.handle && a.remote_desktop.connection == b.remote_desktop.connection;
}

// One input call on the session under the session rule.
Result<void> send_input(std::string_view member, const std::function<void(dbus::Writer&)>& values) {
    std::lock_guard one_at_a_time(input_lock());
    std::optional<RemoteSession> used;
    {
        auto state = lock_portal_state();
        if (!state->session) return fail(state->notice.value_or(std::string(k_absent_session_hint)));
        used = state->session;
    }
    auto m = dbus::Message::method_call(k_portal_bus_name, used->remote_desktop.path,
                                        used->remote_desktop.interface, member);
    dbus::Writer w(m);
    w.object_path(used->handle);
    w.open_array("{sv}").close();
    values(w);
    auto reply = used->remote_desktop.connection->call(m, w, portal_limits().input.load());
    if (reply) return {};
    // Whatever went wrong, the session is taken as ended; the bus's own error is not shown.
    bool ended_here = false;
    {
        auto state = lock_portal_state();
        if (state->session && same_session(*state->session, *used)) {
            state->session.reset();
            state->notice = std::string(k_session_ended_text);
            ended_here = true;
        }
    }
    if (ended_here) signal_portal_change();
    return fail(std::string(k_session_ended_text));
}

}  // namespace

LockedPortalState lock_portal_state() {
    StateBox& box = state_box();
    return LockedPortalState(std::unique_lock(box.mutex), box.state);
}

void reset_portal_state_for_tests() {
    PortalState old;
    {
        auto state = lock_portal_state();
        std::swap(old, *state);
    }
}

std::uint64_t portal_change_generation() {
    ChangeBox& box = change_box();
    std::lock_guard lock(box.mutex);
    return box.generation;
}

void signal_portal_change() {
    ChangeBox& box = change_box();
    {
        std::lock_guard lock(box.mutex);
        ++box.generation;
    }
    box.changed.notify_all();
}

std::optional<std::uint64_t> wait_for_portal_change(std::uint64_t seen, const runtime::CancelFlag* cancel) {
    ChangeBox& box = change_box();
    runtime::CancelFlag::CallbackId wake = 0;
    if (cancel)
        wake = cancel->on_raise([&box] {
            std::lock_guard lock(box.mutex);
            box.changed.notify_all();
        });
    std::optional<std::uint64_t> out;
    {
        std::unique_lock lock(box.mutex);
        box.changed.wait(lock, [&] { return box.generation != seen || (cancel && cancel->raised()); });
        if (box.generation != seen) out = box.generation;
    }
    if (cancel && wake) cancel->remove_callback(wake);
    return out;
}

Result<void> portal_send_keysym(std::int32_t keysym, bool pressed) {
    return send_input("NotifyKeyboardKeysym", [&](dbus::Writer& w) { w.int32(keysym).uint32(pressed ? 1 : 0); });
}

Result<void> portal_pointer_button(std::int32_t evdev_button, bool pressed) {
    return send_input("NotifyPointerButton", [&](dbus::Writer& w) { w.int32(evdev_button).uint32(pressed ? 1 : 0); });
}

Result<void> portal_pointer_axis(std::uint32_t axis, std::int32_t steps) {
    return send_input("NotifyPointerAxisDiscrete", [&](dbus::Writer& w) { w.uint32(axis).int32(steps); });
}

}  // namespace brind::portal
