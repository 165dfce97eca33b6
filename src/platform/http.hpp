#pragma once
// The HTTP client: HTTP/1.1 and HTTP/2 over TLS with the system trust store, the
// proxy variables of the environment, compressed bodies, pooled connections, and
// redirects that never carry credentials to another origin. Every transfer can be
// cancelled from another thread and has separate limits for connecting, for the head
// of the answer, for the whole exchange and for silence.
//
// A completed exchange is a success whatever its status code; the caller decides what
// a 4xx or 5xx means. Errors are for transfers that did not complete. Error texts never
// contain header values, since those often hold keys.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace brind::http {

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds connect_timeout{30000};
    std::chrono::milliseconds head_timeout{60000};  // until the status line and headers are in
    std::chrono::milliseconds total_timeout{0};     // 0: no limit
    std::chrono::milliseconds idle_timeout{0};      // no byte for this long; 0: no limit
    bool follow_redirects = true;
    int max_redirects = 10;
    // Connection keeping; 0 leaves the library's default.
    std::chrono::seconds keep_idle_connection{0};  // how long an idle pooled connection may be reused
    std::chrono::seconds tcp_keepalive_idle{0};    // idle time before the first TCP keep-alive probe
    // Connect to this IP address (IPv4 or IPv6, without brackets) for the URL's host and
    // port, on a connection of the request's own: none is taken from the pool or left in
    // it, and nothing enters the DNS cache the transfers share, so the pin can never leak
    // into another request. TLS and the Host header still use the URL's name. A pinned
    // request never follows redirects: the next hop would be pinned too.
    std::optional<std::string> connect_address;
    // Off: no proxy at all, neither a configured one nor one from the environment.
    bool use_proxy = true;
    // A PEM file of the only certificate authorities to trust instead of the system's store;
    // empty: the system's store. Only tests set it, for servers with a certificate of their own.
    std::string ca_file;
    // The most body bytes one read from the connection may hand to on_chunk; 0 leaves the
    // library's 16 KiB. A long stream read by a fast consumer costs less per byte in larger
    // pieces; nothing waits for a piece to fill, since a read returns what has arrived.
    std::size_t receive_buffer_bytes = 0;
};

struct Response {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in arrival order
    std::string body;
    std::string final_url;  // the address that answered, after redirects

    // The first header of that name (any case), if there is one.
    std::optional<std::string> header(std::string_view name) const;
};

// Asks a transfer to stop: a flag raised by another thread, or a predicate. Checked
// at least every 100 ms while a transfer runs.
class Cancel {
public:
    Cancel() = default;
    Cancel(const std::atomic<bool>* flag) : flag_(flag) {}  // NOLINT: implicit on purpose
    // A run's stop flag: raising it wakes the transfer at once instead of at the next look.
    Cancel(const runtime::CancelFlag* flag) : run_flag_(flag) {}  // NOLINT
    template <typename F>
        requires std::is_invocable_r_v<bool, F&> && (!std::is_convertible_v<F, const std::atomic<bool>*>)
    Cancel(F predicate) : predicate_(std::move(predicate)) {}  // NOLINT

    bool raised() const {
        return (flag_ && flag_->load(std::memory_order_relaxed)) || (run_flag_ && run_flag_->raised()) ||
               (predicate_ && predicate_());
    }
    const runtime::CancelFlag* run_flag() const { return run_flag_; }

private:
    const std::atomic<bool>* flag_ = nullptr;
    const runtime::CancelFlag* run_flag_ = nullptr;
    std::function<bool()> predicate_;
};

// The error text of a transfer stopped through its Cancel.
inline constexpr std::string_view k_cancelled = "cancelled";

// Why a transfer did not complete: a limit ran out (the connect, head, total or silence
// limit), no connection could be made (the name did not resolve, the address refused or the
// TLS handshake failed), it was cancelled, or anything else (a connection lost mid-body...).
enum class ErrorKind : std::uint8_t { timed_out, could_not_connect, cancelled, other };

struct TransferError {
    Error error;
    ErrorKind kind = ErrorKind::other;
    TransferError(Error e, ErrorKind k = ErrorKind::other) : error(std::move(e)), kind(k) {}  // NOLINT
};

// stream() with the kind of a failure kept. Null callbacks gather the body as send() does.
std::expected<Response, TransferError> exchange(const Request& request, std::function<bool(const Response& head)> on_head,
                                                std::function<bool(std::string_view chunk)> on_chunk,
                                                const Cancel& cancel = {});

// Sends the request and reads the whole answer.
Result<Response> send(const Request& request, const Cancel& cancel = {});

// Sends the request and hands over the answer as it arrives: `on_head` gets the final
// status and headers (after redirects), then `on_chunk` each piece of the decoded body.
// Either may return false to stop reading; the exchange then still counts as a success
// and the head is returned (its body is always empty).
Result<Response> stream(const Request& request, std::function<bool(const Response& head)> on_head,
                        std::function<bool(std::string_view chunk)> on_chunk, const Cancel& cancel = {});

// Percent-encodes everything but the unreserved characters A-Z a-z 0-9 - . _ ~
std::string url_encode_component(std::string_view text);

}  // namespace brind::http
