#pragma once
// A thin client over libdbus-1: blocking method calls on a private session-bus connection,
// a typed writer and reader for message arguments, and subscriptions to signals.
//
// Every Connection is private to its owner (nothing is shared with other clients of the
// bus in this process) and may be used from several threads at once: calls, and any number
// of subscriptions each waiting for its own signals, share it. Incoming messages are read
// by whichever waiter holds the reading turn and handed to the subscriptions they match. Errors carry the D-Bus error name and message as
// "{name}: {message}"; error_name() gives the name back.

#include "platform/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct DBusConnection;
struct DBusMessage;
struct DBusPendingCall;

namespace brind::runtime {
class CancelFlag;
}

namespace brind::dbus {

inline constexpr std::chrono::milliseconds k_default_call_timeout{25'000};

// Error names this layer produces itself or that callers commonly test.
inline constexpr std::string_view k_error_service_unknown = "org.freedesktop.DBus.Error.ServiceUnknown";
inline constexpr std::string_view k_error_name_has_no_owner = "org.freedesktop.DBus.Error.NameHasNoOwner";
inline constexpr std::string_view k_error_no_reply = "org.freedesktop.DBus.Error.NoReply";
inline constexpr std::string_view k_error_timeout = "org.freedesktop.DBus.Error.Timeout";
inline constexpr std::string_view k_error_disconnected = "org.freedesktop.DBus.Error.Disconnected";
inline constexpr std::string_view k_error_no_server = "org.freedesktop.DBus.Error.NoServer";
inline constexpr std::string_view k_error_not_supported = "org.freedesktop.DBus.Error.NotSupported";
inline constexpr std::string_view k_error_invalid_args = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr std::string_view k_error_no_memory = "org.freedesktop.DBus.Error.NoMemory";
// Our own: a value the Writer refused (not UTF-8, not a path, containers unbalanced...).
inline constexpr std::string_view k_error_invalid_value = "brind.DBus.Error.InvalidValue";
// Our own: a reply whose arguments do not have the expected types.
inline constexpr std::string_view k_error_bad_reply = "brind.DBus.Error.BadReply";

// An Error of this layer: message "{name}: {message}".
Error make_error(std::string_view name, std::string_view message);
// The D-Bus error name of an Error made by this layer (the outermost one); empty otherwise.
std::string_view error_name(const Error& error);

// A reference-counted message (a method call, a reply or a signal).
class Message {
public:
    Message() = default;
    // Takes over one reference to `raw` (may be null).
    static Message adopt(DBusMessage* raw);
    Message(const Message& other);
    Message& operator=(const Message& other);
    Message(Message&& other) noexcept;
    Message& operator=(Message&& other) noexcept;
    ~Message();

    static Message method_call(std::string_view destination, std::string_view path,
                               std::string_view interface, std::string_view member);
    static Message signal(std::string_view path, std::string_view interface, std::string_view member);

    DBusMessage* raw() const { return raw_; }
    explicit operator bool() const { return raw_ != nullptr; }

    std::string path() const;
    std::string interface() const;
    std::string member() const;
    std::string signature() const;
    // The unique name of the connection that sent the message; empty when the bus gave none.
    std::string sender() const;
    bool is_signal(std::string_view interface, std::string_view member) const;

private:
    DBusMessage* raw_ = nullptr;
};

// Appends arguments to a message. Texts that are not valid UTF-8 and object paths that
// are not valid paths are refused (libdbus would abort the process on them); the first
// refusal is kept and reported by error() and by Connection::call.
class Writer {
public:
    explicit Writer(Message& message);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    Writer& string(std::string_view value);
    Writer& object_path(std::string_view value);
    Writer& boolean(bool value);
    Writer& uint32(std::uint32_t value);
    Writer& int32(std::int32_t value);
    Writer& int64(std::int64_t value);
    Writer& uint64(std::uint64_t value);
    Writer& float64(double value);  // d
    Writer& bytes(std::string_view value);  // ay
    Writer& string_array(const std::vector<std::string>& values);       // as
    Writer& object_path_array(const std::vector<std::string>& values);  // ao
    Writer& string_dict(const std::map<std::string, std::string>& values);  // a{ss}
    Writer& variant_string(std::string_view value);                          // v of s
    Writer& variant_bytes(std::string_view value);                           // v of ay
    Writer& variant_string_dict(const std::map<std::string, std::string>& values);  // v of a{ss}
    // a{sv} whose values are all string variants, keys in byte order.
    Writer& string_variant_dict(const std::map<std::string, std::string>& values);

    // Containers: open one, append its content, close it. `signature` is the element type
    // for arrays and the content type for variants; structs and dict entries take none.
    Writer& open_array(std::string_view element_signature);
    Writer& open_variant(std::string_view content_signature);
    Writer& open_struct();
    Writer& open_dict_entry();
    Writer& close();

    // The first refusal, if any. Containers left open count as an error.
    std::optional<Error> error() const;

private:
    Writer& open(int type, const char* signature);
    bool ok() const { return !error_; }
    void refuse(std::string_view why);

    struct State;
    std::unique_ptr<State> state_;
    std::optional<Error> error_;
};

// Reads the arguments of a message (or of one container) in order. Each read checks the
// type and moves on; a wrong type is an error with the name k_error_bad_reply.
class Reader {
public:
    explicit Reader(const Message& message);
    ~Reader();
    Reader(const Reader& other);
    Reader& operator=(const Reader& other);
    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;

    bool at_end() const;
    // The D-Bus type code of the current argument ('s', 'o', 'a', 'v', '(', ...); 0 at the end.
    int type() const;
    std::string signature() const;  // of the current argument

    Result<std::string> string();
    Result<std::string> object_path();
    Result<bool> boolean();
    Result<std::uint32_t> uint32();
    Result<std::int32_t> int32();
    Result<std::int64_t> int64();
    Result<std::uint64_t> uint64();
    Result<double> float64();  // d
    Result<std::string> bytes();  // ay
    Result<std::vector<std::string>> string_array();
    Result<std::vector<std::string>> object_path_array();
    Result<std::map<std::string, std::string>> string_dict();  // a{ss}
    // a{sv}: the entries in the sender's order, each key with a reader of its variant (not
    // yet entered: read it with variant()). Keys given twice are kept twice.
    Result<std::vector<std::pair<std::string, Reader>>> variant_dict();
    // Enters the current container (array, struct, variant or dict entry) and moves past it.
    Result<Reader> enter();
    // Enters the current variant when its content has exactly the type `content_signature`
    // ("s", "i", "(so)", ...) and moves past it; anything else is k_error_bad_reply and the
    // reader stays where it was.
    Result<Reader> variant(std::string_view content_signature);
    void skip();

private:
    Reader();
    Result<void> expect(int type, std::string_view what) const;
    template <class T>
    Result<T> basic(int type, std::string_view what);

    struct State;
    std::unique_ptr<State> state_;
};

// A method call sent and not yet answered. wait() gives the reply as Connection::call
// does; dropping it unanswered cancels it, and a reply that comes later is dropped.
class PendingCall {
public:
    PendingCall() = default;
    PendingCall(PendingCall&& other) noexcept;
    PendingCall& operator=(PendingCall&& other) noexcept;
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;
    ~PendingCall();

    // Blocks until the reply comes or the call's timeout passes; once only.
    Result<Message> wait();

private:
    friend class Connection;
    explicit PendingCall(DBusPendingCall* raw) : raw_(raw) {}
    DBusPendingCall* raw_ = nullptr;
};

namespace detail {
struct Hub;
struct Subscriber;
}  // namespace detail

// Which signals a subscription takes; an empty field matches anything. `sender` is compared
// with the signal's sender byte for byte, so give a unique name (Connection::name_owner):
// a well-known name never equals the sender of a signal.
struct SignalMatch {
    std::string sender;
    std::string path;
    std::string interface;
    std::string member;
    std::string arg0;  // the first argument, when it is a text
};

// The rule that asks the bus for the signals of `match`.
std::string match_rule(const SignalMatch& match);

// Signals of one rule on one connection, queued from the moment it was made until it is
// dropped. Several may live on one connection; each gets only its own signals.
class Subscription {
public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

    // The next signal in the order received. nullopt when `timeout` passes or `cancel` (may be
    // null) is raised first; k_error_disconnected once the connection has closed and every
    // signal queued before has been taken.
    Result<std::optional<Message>> next(std::chrono::milliseconds timeout,
                                        const runtime::CancelFlag* cancel = nullptr);
    // True once the connection has closed (queued signals may still be taken).
    bool ended() const;

private:
    friend class Connection;
    std::shared_ptr<detail::Hub> hub_;
    std::shared_ptr<detail::Subscriber> subscriber_;
    std::string rule_;
};

// A private connection to a bus.
class Connection {
public:
    // The session bus (DBUS_SESSION_BUS_ADDRESS). Fails with the library's error name
    // (org.freedesktop.DBus.Error.NoServer, .FileNotFound, .NotSupported when there is no
    // address...) and message.
    static Result<std::unique_ptr<Connection>> open_session();
    // A bus at `address`, registered with it (Hello).
    static Result<std::unique_ptr<Connection>> open_address(std::string_view address);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends `call` and waits for its reply. An error reply, a timeout (k_error_no_reply) or a
    // lost connection is an error with the D-Bus name; a refusal of the Writer is reported
    // with k_error_invalid_value before anything is sent.
    Result<Message> call(const Message& call, std::chrono::milliseconds timeout = k_default_call_timeout);
    Result<Message> call(const Message& call, const Writer& arguments,
                         std::chrono::milliseconds timeout = k_default_call_timeout);

    // Sends `call` and returns at once; the reply is awaited with PendingCall::wait, so several
    // calls can be on their way together.
    Result<PendingCall> start_call(const Message& call, const Writer& arguments,
                                   std::chrono::milliseconds timeout = k_default_call_timeout);

    // Sends without waiting for a reply.
    Result<void> send(const Message& message);

    Result<void> add_match(std::string_view rule);
    Result<void> remove_match(std::string_view rule);

    // Adds the bus rule of `match` and queues its signals from now on. Fails with the bus's
    // error when the rule is refused, and with k_error_disconnected on a closed connection.
    Result<Subscription> subscribe(const SignalMatch& match);

    // Reads incoming messages until one for which `accept` is true arrives (returned), the
    // timeout passes or `cancel` (may be null) is raised (nullopt for both). Only messages
    // that arrive while it waits are offered; subscriptions still get theirs. Add a match
    // rule first, or signals never arrive.
    Result<std::optional<Message>> wait_for(const std::function<bool(const Message&)>& accept,
                                            std::chrono::milliseconds timeout,
                                            const runtime::CancelFlag* cancel = nullptr);

    // The unique name that owns `bus_name` now (GetNameOwner); k_error_name_has_no_owner
    // when nobody does.
    Result<std::string> name_owner(std::string_view bus_name,
                                   std::chrono::milliseconds timeout = k_default_call_timeout);

    // Closes the connection: calls fail from now on and every subscription ends.
    void close();

    bool is_connected() const;
    std::string unique_name() const;

private:
    explicit Connection(DBusConnection* raw);
    Result<std::shared_ptr<detail::Subscriber>> add_subscriber(std::function<bool(const Message&)> accept);
    DBusConnection* raw_;
    std::shared_ptr<detail::Hub> hub_;
};

// k_error_invalid_value unless `path` is a valid object path.
Result<void> check_object_path(std::string_view path);

// A match rule for one signal from one object: type='signal',interface=..,member=..,path=..
std::string signal_rule(std::string_view path, std::string_view interface, std::string_view member);

}  // namespace brind::dbus
