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
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result.hpp"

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
    template <typename F>
        requires std::is_invocable_r_v<bool, F&> && (!std::is_convertible_v<F, const std::atomic<bool>*>)
    Cancel(F predicate) : predicate_(std::move(predicate)) {}  // NOLINT

    bool raised() const {
        return (flag_ && flag_->load(std::memory_order_relaxed)) || (predicate_ && predicate_());
    }

private:
    const std::atomic<bool>* flag_ = nullptr;
    std::function<bool()> predicate_;
};

// The error text of a transfer stopped through its Cancel.
inline constexpr std::string_view k_cancelled = "cancelled";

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
