#include "llm/http_client.hpp"

#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace brind::llm {
namespace {

// How often a wait for the head looks at the (possibly injected) clock.
constexpr std::chrono::milliseconds k_clock_check{50};
// How long a transfer given up is waited for (real time) before it is left to end on its own.
constexpr std::chrono::milliseconds k_abandoned_transfer_join{2'000};

// What the transfer thread and the waiting caller share. The transfer owns a reference,
// so it may safely finish after the caller has gone.
struct Exchange {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<http::Response> head;
    std::optional<Error> failure;  // the transfer ended before a head arrived
    bool done = false;
    std::shared_ptr<BodyChunks> body = std::make_shared<BodyChunks>();
};

// Runs the transfer on a blocking thread: the head, the body's chunks and how it ended go to
// the exchange.
void start_transfer(std::shared_ptr<Exchange> exchange, http::Request request) {
    runtime::spawn_blocking([exchange = std::move(exchange), request = std::move(request)] {
        auto& body = *exchange->body;
        auto result = http::stream(
            request,
            [&](const http::Response& head) {
                std::lock_guard lock(exchange->mutex);
                exchange->head = head;
                exchange->cv.notify_all();
                return !body.closed();
            },
            [&](std::string_view chunk) { return body.push(chunk); },
            // Only the shared state is looked at: the caller's flag may be gone by now.
            http::Cancel([&body] { return body.closed(); }));
        std::lock_guard lock(exchange->mutex);
        if (!result && !exchange->head) exchange->failure = result.error();
        else if (!result) body.fail(result.error().long_form());
        else body.finish();
        exchange->done = true;
        exchange->cv.notify_all();
    });
}

}  // namespace

OpenedStream::OpenedStream(http::Response head, std::shared_ptr<BodyChunks> body)
    : head_(std::move(head)), body_(std::move(body)) {}

OpenedStream::~OpenedStream() {
    if (body_) body_->close();
}

Result<std::optional<std::string_view>> OpenedStream::next(const runtime::CancelFlag* cancel) {
    if (piece_.capacity() > 0) body_->recycle(std::exchange(piece_, {}));
    auto piece = TRY(next_body_chunk(*body_, cancel));
    if (!piece) return std::nullopt;
    piece_ = std::move(*piece);
    return std::string_view(piece_);
}

Result<std::string> OpenedStream::read_all(const runtime::CancelFlag* cancel) {
    const bool failure = head_.status < 200 || head_.status > 299;
    std::string all;
    for (;;) {
        auto piece = TRY(next(cancel));
        if (!piece) return all;
        all += *piece;
        if (failure && all.size() >= k_failure_body_limit) {
            std::size_t keep = text::cut_bytes(all, k_failure_body_limit).size();
            // Where the arrived bytes end, a character may be only begun: that is no whole one.
            if (keep == all.size()) keep -= text::incomplete_tail(all);
            all.resize(keep);
            body_->close();
            return all;
        }
    }
}

http::Request HttpClient::prepare(http::Request request) const {
    request.keep_idle_connection = k_pool_idle_keep;
    request.tcp_keepalive_idle = k_tcp_keepalive_idle;
    request.connect_timeout = std::chrono::milliseconds(0);
    return request;
}

Result<http::Response> HttpClient::send(http::Request request, const runtime::CancelFlag* cancel) const {
    return http::send(prepare(std::move(request)), http::Cancel(cancel ? [cancel] { return cancel->raised(); }
                                                                        : std::function<bool()>()));
}

std::expected<OpenedStream, OpenFailure> HttpClient::open_stream(
    http::Request request, const runtime::CancelFlag* cancel,
    std::optional<std::chrono::milliseconds> head_wait) const {
    request = prepare(std::move(request));
    request.head_timeout = std::chrono::milliseconds(0);
    request.receive_buffer_bytes = k_stream_piece_bytes;
    auto exchange = std::make_shared<Exchange>();
    start_transfer(exchange, std::move(request));

    struct CloseUnlessOpened {
        std::shared_ptr<BodyChunks> body;
        ~CloseUnlessOpened() {
            if (body) body->close();
        }
    } closer{exchange->body};

    runtime::CancelCallback wake(cancel, [exchange] {
        std::lock_guard lock(exchange->mutex);
        exchange->cv.notify_all();
    });
    const auto start = runtime::clock().mono();
    std::unique_lock lock(exchange->mutex);
    // A transfer given up is closed and waited for, within a bound, so that it does not run on
    // past its caller (and, at the program's exit, into the destruction of what it uses). It
    // sees the closed body at its next poll.
    auto let_go = [&] {
        exchange->body->close();
        exchange->cv.wait_for(lock, k_abandoned_transfer_join, [&] { return exchange->done; });
    };
    for (;;) {
        if (cancel && cancel->raised()) {
            let_go();
            return std::unexpected(OpenFailure{OpenFailure::Kind::cancelled, Error(std::string(http::k_cancelled))});
        }
        if (exchange->head) {
            closer.body = nullptr;
            return OpenedStream(std::move(*exchange->head), exchange->body);
        }
        if (exchange->failure) return std::unexpected(OpenFailure{OpenFailure::Kind::failed, *exchange->failure});
        if (exchange->done)  // a transfer that ended without head or error cannot happen; be safe
            return std::unexpected(OpenFailure{OpenFailure::Kind::failed, Error("the server sent no answer")});
        auto wait = k_clock_check;
        if (head_wait) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::clock().mono() - start);
            if (waited >= *head_wait) {
                let_go();
                return std::unexpected(OpenFailure{OpenFailure::Kind::head_timed_out, Error()});
            }
            wait = std::min(wait, *head_wait - waited + std::chrono::milliseconds(1));
        }
        exchange->cv.wait_for(lock, wait);
    }
}

std::shared_ptr<const HttpClient> shared_http_client() {
    // Immortal like the HTTP library itself: transfers on detached threads may outlive main.
    static const auto* client = new std::shared_ptr<const HttpClient>(std::make_shared<HttpClient>());
    return *client;
}

}  // namespace brind::llm
