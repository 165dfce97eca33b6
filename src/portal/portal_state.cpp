#include "portal/portal_state.hpp"

#include "platform/runtime.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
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

bool same_session(const PortalSession& a, const PortalSession& b) {
    return a.handle == b.handle && a.remote_desktop.connection == b.remote_desktop.connection;
}

// Appends a call's own arguments for the session it goes to; false when the session cannot
// take it (its streams no longer hold the point), which ends it like a failed call.
using InputValues = std::function<bool(const PortalSession&, dbus::Writer&)>;

// One input call on the session under the session rule. The state lock is held only to copy
// the session and to end it, so notes and other readers of the state never wait on the portal;
// the input lock keeps the calls in order.
Result<void> send_input(std::string_view member, const InputValues& values) {
    std::lock_guard one_at_a_time(input_lock());
    std::optional<PortalSession> used;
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
    if (values(*used, w)) {
        auto reply = used->remote_desktop.connection->call(m, w, portal_limits().input.load());
        if (reply) return {};
    }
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

Result<void> send_input(std::string_view member, const std::function<void(dbus::Writer&)>& values) {
    return send_input(member, InputValues([&](const PortalSession&, dbus::Writer& w) {
                          values(w);
                          return true;
                      }));
}

struct PointerBox {
    std::mutex mutex;
    std::pair<double, double> last{0.0, 0.0};
};

PointerBox& pointer_box() {
    static PointerBox* box = new PointerBox();
    return *box;
}

// A coordinate as the off-screen text writes it: rounded to a whole number, never "-0".
std::string whole_number_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", std::round(v) + 0.0);
    return buf;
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

std::optional<StreamPoint> map_point_to_stream(const std::vector<StreamRect>& streams, double px, double py) {
    // Sums in 32 bits, as the streams' corners are; a stream at the edge of the range wraps the
    // way the desktop's own arithmetic would, without undefined behaviour.
    const auto end_of = [](std::int32_t start, std::int32_t size) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(start) + static_cast<std::uint32_t>(size));
    };
    const StreamRect* chosen = nullptr;
    for (const auto& s : streams) {
        if (s.x <= px && px < end_of(s.x, s.width) && s.y <= py && py < end_of(s.y, s.height)) {
            chosen = &s;
            break;
        }
    }
    if (!chosen) {
        double best = 0;
        for (const auto& s : streams) {
            const double dx = std::max({double(s.x) - px, px - double(end_of(s.x, s.width)), 0.0});
            const double dy = std::max({double(s.y) - py, py - double(end_of(s.y, s.height)), 0.0});
            const double d2 = dx * dx + dy * dy;
            const bool unknown_size = s.width <= 0 || s.height <= 0;
            if (!unknown_size && !(d2 <= 4096.0)) continue;
            if (!chosen || d2 < best) {
                chosen = &s;
                best = d2;
            }
        }
    }
    if (!chosen) return std::nullopt;
    double lx = px - chosen->x;
    double ly = py - chosen->y;
    if (chosen->width > 0) lx = std::clamp(lx, 0.0, double(chosen->width) - 1);
    if (chosen->height > 0) ly = std::clamp(ly, 0.0, double(chosen->height) - 1);
    return StreamPoint{chosen->node_id, lx, ly};
}

Result<void> portal_move_pointer(double px, double py) {
    if (!std::isfinite(px) || !std::isfinite(py))
        return fail(std::string(k_pointer_not_finite_text));
    {
        auto state = lock_portal_state();
        if (state->session && !map_point_to_stream(state->session->streams, px, py))
            return fail("(" + whole_number_text(px) + ", " + whole_number_text(py) +
                        ") is on no screen shared with the desktop's remote control, so it cannot be reached. Aim "
                        "inside a shared screen.");
    }
    // The streams are looked at again for the session the call goes to: they may have changed.
    TRY(send_input("NotifyPointerMotionAbsolute", InputValues([&](const PortalSession& session, dbus::Writer& w) {
                       auto point = map_point_to_stream(session.streams, px, py);
                       if (!point) return false;
                       w.uint32(point->node_id).float64(point->x).float64(point->y);
                       return true;
                   })));
    PointerBox& box = pointer_box();
    std::lock_guard lock(box.mutex);
    box.last = {px, py};
    return {};
}

std::pair<double, double> last_pointer_position() {
    PointerBox& box = pointer_box();
    std::lock_guard lock(box.mutex);
    return box.last;
}

}  // namespace brind::portal
