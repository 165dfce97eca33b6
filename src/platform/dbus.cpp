#include "platform/dbus.hpp"

#include "platform/runtime.hpp"

#include <dbus/dbus.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <deque>
#include <utility>

namespace brind::dbus {

namespace {

void init_threads_once() {
    static std::once_flag once;
    std::call_once(once, [] { dbus_threads_init_default(); });
}

// RAII for DBusError.
struct ErrorBox {
    DBusError e;
    ErrorBox() { dbus_error_init(&e); }
    ~ErrorBox() { dbus_error_free(&e); }
    bool set() const { return dbus_error_is_set(&e); }
    Error take(std::string_view fallback_name, std::string_view fallback_message) const {
        if (!set()) return make_error(fallback_name, fallback_message);
        return make_error(e.name ? e.name : fallback_name, e.message ? e.message : "");
    }
};

int timeout_ms(std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) return 0;
    return static_cast<int>(std::min<std::int64_t>(timeout.count(), INT_MAX));
}


bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

// ---- errors ----

Error make_error(std::string_view name, std::string_view message) {
    std::string text(name);
    text += ": ";
    text += message;
    return Error(std::move(text));
}

std::string_view error_name(const Error& error) {
    std::string_view m = error.message();
    auto colon = m.find(": ");
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string_view name = m.substr(0, colon);
    // Error names are dotted identifiers: no spaces, at least one dot.
    if (name.find('.') == std::string_view::npos) return {};
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return {};
    return name;
}

// ---- Message ----

Message Message::adopt(DBusMessage* raw) {
    Message m;
    m.raw_ = raw;
    return m;
}

Message::Message(const Message& other) : raw_(other.raw_) {
    if (raw_) dbus_message_ref(raw_);
}

Message& Message::operator=(const Message& other) {
    if (this != &other) {
        if (other.raw_) dbus_message_ref(other.raw_);
        if (raw_) dbus_message_unref(raw_);
        raw_ = other.raw_;
    }
    return *this;
}

Message::Message(Message&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}

Message& Message::operator=(Message&& other) noexcept {
    if (this != &other) {
        if (raw_) dbus_message_unref(raw_);
        raw_ = std::exchange(other.raw_, nullptr);
    }
    return *this;
}

Message::~Message() {
    if (raw_) dbus_message_unref(raw_);
}

Message Message::method_call(std::string_view destination, std::string_view path,
                             std::string_view interface, std::string_view member) {
    // libdbus aborts on invalid names; an invalid one gives an empty message, which call()
    // refuses.
    std::string d(destination), p(path), i(interface), m(member);
    if (!dbus_validate_bus_name(d.c_str(), nullptr) || !dbus_validate_path(p.c_str(), nullptr) ||
        (!i.empty() && !dbus_validate_interface(i.c_str(), nullptr)) ||
        !dbus_validate_member(m.c_str(), nullptr))
        return {};
    return adopt(dbus_message_new_method_call(d.c_str(), p.c_str(), i.empty() ? nullptr : i.c_str(),
                                              m.c_str()));
}

Message Message::signal(std::string_view path, std::string_view interface, std::string_view member) {
    std::string p(path), i(interface), m(member);
    if (!dbus_validate_path(p.c_str(), nullptr) || !dbus_validate_interface(i.c_str(), nullptr) ||
        !dbus_validate_member(m.c_str(), nullptr))
        return {};
    return adopt(dbus_message_new_signal(p.c_str(), i.c_str(), m.c_str()));
}

namespace {
std::string or_empty(const char* s) { return s ? s : ""; }
}  // namespace

std::string Message::path() const { return raw_ ? or_empty(dbus_message_get_path(raw_)) : ""; }
std::string Message::interface() const { return raw_ ? or_empty(dbus_message_get_interface(raw_)) : ""; }
std::string Message::member() const { return raw_ ? or_empty(dbus_message_get_member(raw_)) : ""; }
std::string Message::signature() const { return raw_ ? or_empty(dbus_message_get_signature(raw_)) : ""; }
std::string Message::sender() const { return raw_ ? or_empty(dbus_message_get_sender(raw_)) : ""; }

bool Message::is_signal(std::string_view interface, std::string_view member) const {
    if (!raw_) return false;
    std::string i(interface), m(member);
    return dbus_message_is_signal(raw_, i.c_str(), m.c_str());
}

// ---- Connection ----

namespace detail {

// One waiter's queue: a subscription's, or a wait_for's for as long as it waits.
struct Subscriber {
    std::function<bool(const Message&)> accept;
    std::deque<Message> queue;  // guarded by Hub::mutex
};

// What a connection shares with its subscriptions: the raw connection (one reference of its
// own, so a subscription outliving its Connection still has something to ask), the live
// subscribers and whether the connection has closed.
struct Hub {
    DBusConnection* raw = nullptr;
    std::mutex mutex;  // guards subscribers, closed and rounds; never held across a libdbus read
    std::condition_variable changed;
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    bool closed = false;
    std::uint64_t rounds = 0;  // reading turns finished
    std::mutex reading;        // held by the one thread reading the socket

    ~Hub() {
        if (raw) dbus_connection_unref(raw);
    }

    void mark_closed() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        changed.notify_all();
    }

    // One turn of reading for whoever waits on this connection: reads for at most `slice` and
    // hands what came to the subscribers (through the filter), or, while another thread reads,
    // waits for its turn to end.
    void pump(std::chrono::milliseconds slice) {
        std::unique_lock turn(reading, std::try_to_lock);
        if (!turn) {
            std::unique_lock lock(mutex);
            const std::uint64_t seen = rounds;
            changed.wait_for(lock, slice, [&] { return rounds != seen || closed; });
            return;
        }
        const bool alive = dbus_connection_read_write(raw, timeout_ms(slice));
        // Dispatching completes method calls that wait for their replies and runs the filter
        // for everything else.
        while (dbus_connection_dispatch(raw) == DBUS_DISPATCH_DATA_REMAINS) {
        }
        const bool gone = !alive || !dbus_connection_get_is_connected(raw);
        {
            std::lock_guard lock(mutex);
            ++rounds;
            if (gone) closed = true;
        }
        changed.notify_all();
    }
};

namespace {

DBusHandlerResult route_message(DBusConnection*, DBusMessage* raw, void* data) {
    auto* weak = static_cast<std::weak_ptr<Hub>*>(data);
    auto hub = weak->lock();
    if (!hub) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    Message m = Message::adopt(dbus_message_ref(raw));
    if (m.is_signal(DBUS_INTERFACE_LOCAL, "Disconnected")) {
        hub->mark_closed();
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    bool taken = false;
    {
        std::lock_guard lock(hub->mutex);
        for (const auto& s : hub->subscribers) {
            if (!s->accept(m)) continue;
            s->queue.push_back(m);
            taken = true;
        }
    }
    if (taken) hub->changed.notify_all();
    return taken ? DBUS_HANDLER_RESULT_HANDLED : DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void free_route_data(void* data) { delete static_cast<std::weak_ptr<Hub>*>(data); }

// Waits on `subscriber`'s queue; the reading turns go round all waiters of the hub.
Result<std::optional<Message>> next_from(Hub& hub, Subscriber& subscriber, std::chrono::milliseconds timeout,
                                         const runtime::CancelFlag* cancel) {
    using clock = std::chrono::steady_clock;
    // Short turns, so that a raised cancel flag, a deadline and the other waiters' turns come
    // round soon.
    constexpr std::chrono::milliseconds k_slice{50};
    const auto deadline = clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(hub.mutex);
            if (!subscriber.queue.empty()) {
                Message m = std::move(subscriber.queue.front());
                subscriber.queue.pop_front();
                return std::optional<Message>(std::move(m));
            }
            if (hub.closed) return fail(make_error(k_error_disconnected, "the connection to the bus was lost"));
        }
        if (cancel && cancel->raised()) return std::optional<Message>();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return std::optional<Message>();
        hub.pump(std::clamp(left, std::chrono::milliseconds(1), k_slice));
    }
}

void remove_subscriber(Hub& hub, const std::shared_ptr<Subscriber>& subscriber) {
    std::lock_guard lock(hub.mutex);
    std::erase(hub.subscribers, subscriber);
}

bool matches(const SignalMatch& match, const Message& m) {
    if (!m || dbus_message_get_type(m.raw()) != DBUS_MESSAGE_TYPE_SIGNAL) return false;
    auto same = [](const std::string& want, std::string got) { return want.empty() || want == got; };
    if (!same(match.sender, m.sender()) || !same(match.path, m.path()) || !same(match.interface, m.interface()) ||
        !same(match.member, m.member()))
        return false;
    if (match.arg0.empty()) return true;
    Reader r(m);
    auto first = r.string();
    return first && *first == match.arg0;
}

}  // namespace
}  // namespace detail

Connection::Connection(DBusConnection* raw) : raw_(raw), hub_(std::make_shared<detail::Hub>()) {
    // A private connection would otherwise call _exit() when the bus goes away.
    dbus_connection_set_exit_on_disconnect(raw_, FALSE);
    hub_->raw = dbus_connection_ref(raw_);
    dbus_connection_add_filter(raw_, detail::route_message, new std::weak_ptr<detail::Hub>(hub_),
                               detail::free_route_data);
}

Connection::~Connection() {
    close();
    dbus_connection_unref(raw_);
}

void Connection::close() {
    dbus_connection_close(raw_);
    hub_->mark_closed();
}

Result<std::unique_ptr<Connection>> Connection::open_session() {
    init_threads_once();
    ErrorBox err;
    DBusConnection* raw = dbus_bus_get_private(DBUS_BUS_SESSION, &err.e);
    if (!raw) return fail(err.take(k_error_no_server, "the session bus cannot be reached"));
    return std::unique_ptr<Connection>(new Connection(raw));
}

Result<std::unique_ptr<Connection>> Connection::open_address(std::string_view address) {
    init_threads_once();
    std::string a(address);
    ErrorBox err;
    DBusConnection* raw = dbus_connection_open_private(a.c_str(), &err.e);
    if (!raw) return fail(err.take(k_error_no_server, "the bus cannot be reached"));
    auto conn = std::unique_ptr<Connection>(new Connection(raw));
    if (!dbus_bus_register(raw, &err.e)) return fail(err.take(k_error_no_server, "registration with the bus failed"));
    return conn;
}

Result<Message> Connection::call(const Message& call, std::chrono::milliseconds timeout) {
    if (!call) return fail(make_error(k_error_invalid_value, "the message could not be created"));
    ErrorBox err;
    // libdbus lets several threads wait for their replies at once; signals read meanwhile stay
    // queued for the subscriptions.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(raw_, call.raw(), timeout_ms(timeout), &err.e);
    if (!reply) return fail(err.take(k_error_no_reply, "no reply"));
    return Message::adopt(reply);
}

Result<Message> Connection::call(const Message& message, const Writer& arguments,
                                 std::chrono::milliseconds timeout) {
    if (auto e = arguments.error()) return fail(*e);
    return call(message, timeout);
}

Result<PendingCall> Connection::start_call(const Message& message, const Writer& arguments,
                                          std::chrono::milliseconds timeout) {
    if (auto e = arguments.error()) return fail(*e);
    if (!message) return fail(make_error(k_error_invalid_value, "the message could not be created"));
    DBusPendingCall* pending = nullptr;
    if (!dbus_connection_send_with_reply(raw_, message.raw(), &pending, timeout_ms(timeout)))
        return fail(make_error(k_error_no_memory, "out of memory"));
    dbus_connection_flush(raw_);
    // A connection that is already closed gives no pending call.
    if (!pending) return fail(make_error(k_error_disconnected, "the connection to the bus was lost"));
    return PendingCall(pending);
}

PendingCall::PendingCall(PendingCall&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}

PendingCall& PendingCall::operator=(PendingCall&& other) noexcept {
    if (this != &other) {
        this->~PendingCall();
        raw_ = std::exchange(other.raw_, nullptr);
    }
    return *this;
}

PendingCall::~PendingCall() {
    if (!raw_) return;
    if (!dbus_pending_call_get_completed(raw_)) dbus_pending_call_cancel(raw_);
    dbus_pending_call_unref(raw_);
}

Result<Message> PendingCall::wait() {
    if (!raw_) return fail(make_error(k_error_invalid_value, "the call was already answered"));
    dbus_pending_call_block(raw_);
    Message reply = Message::adopt(dbus_pending_call_steal_reply(raw_));
    dbus_pending_call_unref(std::exchange(raw_, nullptr));
    if (!reply) return fail(make_error(k_error_no_reply, "no reply"));
    if (dbus_message_get_type(reply.raw()) == DBUS_MESSAGE_TYPE_ERROR) {
        ErrorBox err;
        dbus_set_error_from_message(&err.e, reply.raw());
        return fail(err.take(k_error_no_reply, "no reply"));
    }
    return reply;
}

Result<void> Connection::send(const Message& message) {
    if (!message) return fail(make_error(k_error_invalid_value, "the message could not be created"));
    if (!dbus_connection_send(raw_, message.raw(), nullptr)) return fail(make_error(k_error_no_memory, "out of memory"));
    dbus_connection_flush(raw_);
    return {};
}

Result<void> Connection::add_match(std::string_view rule) {
    std::string r(rule);
    ErrorBox err;
    dbus_bus_add_match(raw_, r.c_str(), &err.e);
    if (err.set()) return fail(err.take(k_error_invalid_args, "match rule refused"));
    return {};
}

Result<void> Connection::remove_match(std::string_view rule) {
    std::string r(rule);
    ErrorBox err;
    dbus_bus_remove_match(raw_, r.c_str(), &err.e);
    if (err.set()) return fail(err.take(k_error_invalid_args, "match rule refused"));
    return {};
}

Result<std::shared_ptr<detail::Subscriber>> Connection::add_subscriber(std::function<bool(const Message&)> accept) {
    auto subscriber = std::make_shared<detail::Subscriber>();
    subscriber->accept = std::move(accept);
    std::lock_guard lock(hub_->mutex);
    if (hub_->closed || !dbus_connection_get_is_connected(raw_))
        return fail(make_error(k_error_disconnected, "the connection to the bus was lost"));
    hub_->subscribers.push_back(subscriber);
    return subscriber;
}

Result<Subscription> Connection::subscribe(const SignalMatch& match) {
    // Queued before the rule reaches the bus, so no signal that the rule lets through is lost.
    Subscription s;
    s.hub_ = hub_;
    s.subscriber_ = TRY(add_subscriber([match](const Message& m) { return detail::matches(match, m); }));
    s.rule_ = match_rule(match);
    if (auto added = add_match(s.rule_); !added) {
        s.rule_.clear();
        return fail(added.error());
    }
    return s;
}

Result<std::optional<Message>> Connection::wait_for(const std::function<bool(const Message&)>& accept,
                                                    std::chrono::milliseconds timeout,
                                                    const runtime::CancelFlag* cancel) {
    auto subscriber = TRY(add_subscriber(accept));
    auto got = detail::next_from(*hub_, *subscriber, timeout, cancel);
    detail::remove_subscriber(*hub_, subscriber);
    return got;
}

Result<std::string> Connection::name_owner(std::string_view bus_name, std::chrono::milliseconds timeout) {
    auto m = Message::method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetNameOwner");
    Writer w(m);
    w.string(bus_name);
    Message reply = TRY(call(m, w, timeout));
    Reader r(reply);
    return r.string();
}

bool Connection::is_connected() const { return dbus_connection_get_is_connected(raw_); }

std::string Connection::unique_name() const {
    const char* n = dbus_bus_get_unique_name(raw_);
    return n ? n : "";
}

// ---- Subscription ----

Subscription::Subscription(Subscription&& other) noexcept
    : hub_(std::move(other.hub_)), subscriber_(std::move(other.subscriber_)), rule_(std::move(other.rule_)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        Subscription gone(std::move(*this));
        hub_ = std::move(other.hub_);
        subscriber_ = std::move(other.subscriber_);
        rule_ = std::move(other.rule_);
    }
    return *this;
}

Subscription::~Subscription() {
    if (!hub_ || !subscriber_) return;
    detail::remove_subscriber(*hub_, subscriber_);
    // Without an error box libdbus sends the removal and does not wait for the bus's answer.
    if (!rule_.empty() && dbus_connection_get_is_connected(hub_->raw)) dbus_bus_remove_match(hub_->raw, rule_.c_str(), nullptr);
}

Result<std::optional<Message>> Subscription::next(std::chrono::milliseconds timeout, const runtime::CancelFlag* cancel) {
    if (!hub_ || !subscriber_) return fail(make_error(k_error_disconnected, "the subscription is empty"));
    return detail::next_from(*hub_, *subscriber_, timeout, cancel);
}

bool Subscription::ended() const {
    if (!hub_) return true;
    std::lock_guard lock(hub_->mutex);
    return hub_->closed;
}

Result<void> check_object_path(std::string_view path) {
    std::string p(path);
    if (has_nul(p) || !dbus_validate_path(p.c_str(), nullptr))
        return fail(make_error(k_error_invalid_value, "'" + p + "' is not a valid object path"));
    return {};
}

std::string match_rule(const SignalMatch& match) {
    std::string r = "type='signal'";
    auto add = [&](std::string_view key, const std::string& value) {
        if (value.empty()) return;
        r += ",";
        r += key;
        r += "='";
        r += value;
        r += "'";
    };
    add("sender", match.sender);
    add("interface", match.interface);
    add("member", match.member);
    add("path", match.path);
    add("arg0", match.arg0);
    return r;
}

std::string signal_rule(std::string_view path, std::string_view interface, std::string_view member) {
    std::string r = "type='signal',interface='";
    r += interface;
    r += "',member='";
    r += member;
    r += "',path='";
    r += path;
    r += "'";
    return r;
}

}  // namespace brind::dbus
