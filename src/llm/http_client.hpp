#pragma once
// The one HTTP client all model clients share, and the streamed exchange they are built on:
// the transfer runs on the blocking pool while the calling thread waits for the head and
// then takes the body piece by piece. Every wait goes by runtime::clock() and wakes on the
// caller's stop flag, and a caller that stops early ends the transfer.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "llm/provider_errors.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"

namespace brind::runtime {
class CancelFlag;
}

namespace brind::llm {

// Idle pooled connections are kept this long, and TCP keep-alive probes start after this
// much silence. No connect or overall limit is set: the clients bound their own waits.
inline constexpr std::chrono::seconds k_pool_idle_keep{300};
inline constexpr std::chrono::seconds k_tcp_keepalive_idle{30};
// The most of a failure answer's body that is read: an error text needs a few hundred
// characters of it, and a broken or hostile server must not make us hold (or wait for) an
// endless body.
inline constexpr std::size_t k_failure_body_limit = 64 * 1024;
// The largest piece one read of a streamed body hands over. A fast stream then crosses from
// the transfer to the reader in few, large pieces; a slow one still comes as it arrives.
inline constexpr std::size_t k_stream_piece_bytes = 256 * 1024;

// A body being received. Destroying it (or the stream it came from) ends the transfer.
class OpenedStream {
public:
    OpenedStream(http::Response head, std::shared_ptr<BodyChunks> body);
    OpenedStream(OpenedStream&&) noexcept = default;
    OpenedStream& operator=(OpenedStream&&) noexcept = default;
    OpenedStream(const OpenedStream&) = delete;
    OpenedStream& operator=(const OpenedStream&) = delete;
    ~OpenedStream();

    const http::Response& head() const { return head_; }
    // The next piece, nullopt at the end; errors as next_body_chunk gives them. The piece
    // stays valid until the next call: its memory then carries a later piece.
    Result<std::optional<std::string_view>> next(const runtime::CancelFlag* cancel);
    // The rest of the body as one text. For a failure answer (a status outside 200-299) at
    // most its first k_failure_body_limit bytes, cut at a character boundary; the transfer
    // ends there.
    Result<std::string> read_all(const runtime::CancelFlag* cancel);

private:
    http::Response head_;
    std::shared_ptr<BodyChunks> body_;
    std::string piece_;  // the piece last handed out
};

struct OpenFailure {
    enum class Kind { failed, head_timed_out, cancelled };
    Kind kind = Kind::failed;
    Error error;  // the HTTP layer's error for `failed`
};

class HttpClient {
public:
    // The request with the shared pool settings applied.
    http::Request prepare(http::Request request) const;

    // Sends and reads the whole answer (the pool settings are applied).
    Result<http::Response> send(http::Request request, const runtime::CancelFlag* cancel) const;

    // Starts the request and waits for the head of the answer, at most `head_wait` when
    // given. The HTTP layer's own head limit of the request is not used.
    std::expected<OpenedStream, OpenFailure> open_stream(http::Request request, const runtime::CancelFlag* cancel,
                                                         std::optional<std::chrono::milliseconds> head_wait) const;
};

// The process-wide client, created on first use and never replaced.
std::shared_ptr<const HttpClient> shared_http_client();

}  // namespace brind::llm
