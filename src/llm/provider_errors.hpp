#pragma once
// How a failed model call is described: either a plain error, or a Transient record that
// says what kind of failure it was (key refused, account exhausted, stream cut, silent
// stream) and how long the provider asked us to wait. Callers decide on retries by looking
// at the record's fields, never at the text.
//
// The record travels beside the error: a ProviderError is a brind::Error plus, when the
// failure is transient, the Transient record. It converts implicitly *from* an Error (so
// TRY of an ordinary Result inside a provider call just works) and from a Transient, but
// never implicitly *to* an Error, so code cannot drop the record by accident; into_error()
// is the explicit way out for code that only reports. Putting context over a ProviderError
// keeps the record.
//
// Keys never appear in the texts built here: every builder that may see text from the wire
// or from the HTTP layer (which shows request addresses, and some providers take the key in
// the query) takes the key and hides it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace brind::http {
struct Response;
}
namespace brind::runtime {
class CancelFlag;
}

namespace brind::llm {

// The longest a client waits for the head of a model response.
inline constexpr std::chrono::seconds k_response_head_timeout{600};
// The longest a streamed body may stay silent between two pieces.
inline constexpr std::chrono::seconds k_body_chunk_timeout{600};
// An "x-ratelimit-reset" above this is in milliseconds rather than seconds.
inline constexpr std::uint64_t k_reset_millis_threshold = 100'000'000'000ULL;
// Characters of the provider's own error text kept in a message.
inline constexpr std::size_t k_error_detail_chars = 600;
// What stands in for a key wherever one would have shown in a text.
inline constexpr std::string_view k_hidden_key = "[hidden key]";
// What stands in for the user name and password, and for each query value, of an address.
inline constexpr std::string_view k_hidden_address_part = "***";
// Keys shorter than this are hidden only where they stand as a whole token: hiding every
// occurrence would mask pieces of ordinary words.
inline constexpr std::size_t k_shortest_hidden_key = 8;

struct Transient {
    static constexpr std::string_view k_debug_name = "Transient";

    std::string message;                       // the full text shown to the user and to logs
    std::optional<std::uint64_t> retry_after;  // whole seconds the provider asked us to wait
    bool account_exhausted = false;            // no credit or quota left, or the key was refused
    bool key_rejected = false;                 // the provider refused the key itself
    bool stream_cut = false;                   // the stream broke with an error before any output
    bool silent = false;                       // only keep-alives arrived before we stopped waiting

    friend bool operator==(const Transient&, const Transient&) = default;
};

class ProviderError {
public:
    ProviderError(Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose
    ProviderError(Transient transient)                         // NOLINT: implicit on purpose
        : error_(transient.message), transient_(std::make_shared<const Transient>(std::move(transient))) {}

    // The outermost text: what the page or the model sees.
    const std::string& message() const { return error_.message(); }
    std::string long_form() const { return error_.long_form(); }
    const Error& error() const& { return error_; }
    Error into_error() && { return std::move(error_); }

    // The record of a transient failure; null for a plain error.
    const Transient* transient() const { return transient_.get(); }

    // The same error with `rewrite` applied to every text it carries: each message of the
    // chain and the record's own message.
    ProviderError rewrite_texts(const std::function<std::string(std::string_view)>& rewrite) const;

    // A new error with `outer` over this one; the record is kept.
    ProviderError context(std::string outer) const& { return ProviderError(error_.context(std::move(outer)), transient_); }
    ProviderError context(std::string outer) && {
        return ProviderError(std::move(error_).context(std::move(outer)), std::move(transient_));
    }

private:
    ProviderError(Error error, std::shared_ptr<const Transient> transient)
        : error_(std::move(error)), transient_(std::move(transient)) {}

    Error error_;
    std::shared_ptr<const Transient> transient_;  // shared: errors are copied along result chains
};

template <typename T = void>
using ProviderResult = std::expected<T, ProviderError>;

// The error value of a Transient: its display text is the record's message.
inline ProviderError transient_error(Transient transient) { return ProviderError(std::move(transient)); }

// 401, or 403 whose body is blank or names a key, credential or ban problem.
bool is_key_rejected(long status, std::string_view body);
// 402, or a 400-429 status whose body names an exhausted credit, quota or limit.
bool is_account_exhausted(long status, std::string_view body);
// Statuses worth trying again: 408, 409, 425, 429, 500, 502-504, 520-524, 529.
bool is_retryable_status(long status);

// The wait the response head asks for: "retry-after" in whole seconds (an HTTP date is not
// read), else "x-ratelimit-reset" as a Unix time (seconds, or milliseconds when large) that
// lies ahead of the wall clock of runtime::clock().
std::optional<std::uint64_t> retry_after_secs(const http::Response& head);

// "{label} is busy (429): {detail}" or "{label} returned {status}: {detail}", where detail is
// the provider's own message unwrapped from up to four layers of {"error":{"message":...}}
// or {"message":...}, cut to 600 characters. `key` (may be empty) is hidden in the result.
std::string provider_error_message(std::string_view label, long status, std::string_view body,
                                   std::string_view key = {});

enum class RetryAfter { read, ignore };

// The error of a final response that is not 2xx: key rejected, account exhausted and
// retryable statuses give a Transient, anything else a plain error. `body` is the whole
// body as text (empty when it could not be read).
ProviderError classify_failed_response(std::string_view label, const http::Response& head, std::string_view body,
                                       std::string_view key = {}, RetryAfter retry_after = RetryAfter::read);

// The error of a request that did not complete. A request that could not be formed gives the
// plain "provider request could not be sent" with the HTTP error as cause; a stop gives the
// HTTP layer's own "cancelled" unchanged (a stop is not a provider failure); anything else
// (connection, time-out, redirect, body) a Transient "{label} request failed: {error}".
ProviderError send_failure(std::string_view label, const Error& http_error, std::string_view key = {});

// The error of a request stopped on purpose: the HTTP layer's own "cancelled".
ProviderError cancelled_error();

// What every error text passes through before anyone sees it: the secrets of the addresses in
// it hidden (hide_address_secrets), then every occurrence of `key` replaced by k_hidden_key
// (nothing for an empty key; one shorter than k_shortest_hidden_key only where the whole
// token matches, not inside a longer word).
std::string hide_key(std::string_view text, std::string_view key);

// `text` with the user name and password and every query and fragment value of each address
// in it (a scheme, "://", up to a blank, a quote, a bracket or a backslash, but at least past
// the "@" of a login, whatever its password holds) replaced by k_hidden_address_part: a
// custom base address may carry a login or a "?key=", a sign-in reply a "#access_token=".
std::string hide_address_secrets(std::string_view text);

// The error with hide_key applied to all its texts.
ProviderError without_secrets(const ProviderError& error, std::string_view key);

// The pieces of a streamed body, handed from the thread that runs the transfer to the one
// that decodes it. The transfer side calls push for each piece and then finish or fail; the
// reader takes pieces with next_body_chunk and calls close when it stops early.
//
// The queue is bounded: while more than k_queue_limit bytes wait for the reader, push blocks
// the transfer (and so the network) until the reader takes a piece or closes. A fast server
// and a slow reader therefore cost a fixed amount of memory, not the whole body.
class BodyChunks {
public:
    // Queued bytes above which push waits. Each piece also counts k_piece_overhead, so that a
    // stream of tiny pieces is bounded too.
    static constexpr std::size_t k_queue_limit = 2 * 1024 * 1024;
    static constexpr std::size_t k_piece_overhead = 64;

    // False once the reader has closed: the transfer should stop. Waits while the queue is
    // over its limit.
    bool push(std::string_view chunk);
    void finish();
    void fail(std::string text);
    void close();
    bool closed() const;
    // Hands a piece taken with next_body_chunk back once it is read, for its memory to carry
    // a later one: a long body then costs no allocation per piece.
    void recycle(std::string piece);

private:
    // Pieces kept for reuse; more would only hold memory a stream that keeps up never needs.
    static constexpr std::size_t k_spare_pieces = 4;

    friend Result<std::optional<std::string>> next_body_chunk(BodyChunks&, const runtime::CancelFlag*);

    mutable std::mutex mutex_;
    std::condition_variable cv_;     // the reader waits here for a piece or the end
    std::condition_variable room_;   // push waits here for the queue to drain or a close
    std::deque<std::string> pieces_;
    std::vector<std::string> spare_; // read pieces whose memory the next pushes reuse
    std::size_t queued_ = 0;         // bytes in pieces_, with k_piece_overhead per piece
    bool ended_ = false;
    bool closed_ = false;
    std::optional<std::string> failure_;
};

// The next piece of the body, or nullopt at its end. Errors: the body's own failure text,
// "no data for 600 seconds" when nothing came for k_body_chunk_timeout on the monotonic
// clock of runtime::clock() (measured afresh for every piece), or "cancelled" when `cancel`
// (may be null) is raised. Pieces that arrived before the end or the failure are delivered
// first; a stop wins over pieces still queued, so nothing is handed on after it.
Result<std::optional<std::string>> next_body_chunk(BodyChunks& body, const runtime::CancelFlag* cancel = nullptr);

}  // namespace brind::llm
