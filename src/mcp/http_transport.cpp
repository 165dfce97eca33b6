// The streamable HTTP transport: one POST per message, the answer read from a JSON body or
// from an event stream as it arrives. The first event that answers the request is the
// answer. What follows it, and a body nobody reads (202, a notification's answer, a refusal),
// is still read to its end for a moment, so the connection goes back to the pool instead of
// being cut; a stream still open after that moment costs only that moment.

#include "mcp/client_impl.hpp"

#include "mcp/address_rules.hpp"
#include "mcp/http_status.hpp"

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

#include <mutex>

namespace brind::mcp::detail {

using nlohmann::json;

namespace {

constexpr std::string_view k_unreachable = "could not reach the connector";
constexpr std::size_t k_error_body_chars = 300;
// Enough bytes of an error body for its first 300 characters.
constexpr std::size_t k_error_body_bytes = k_error_body_chars * 4;
// The most of a body read only to keep its connection; a longer one is cut.
constexpr std::size_t k_drain_bytes = 1u << 20;

// The events of a text/event-stream body, line by line as the bytes come, with a bound on
// what one line or one event may hold.
class EventReader {
public:
    // False when the stream went past k_max_message_bytes.
    bool feed(std::string_view piece, const std::function<bool(std::string_view data)>& on_event) {
        while (!piece.empty() && !stopped_) {
            auto nl = piece.find('\n');
            if (nl == std::string_view::npos) {
                line_.append(piece);
                break;
            }
            line_.append(piece.substr(0, nl));
            piece.remove_prefix(nl + 1);
            take_line(on_event);
            line_.clear();
        }
        return line_.size() + data_.size() <= k_max_message_bytes;
    }
    void finish(const std::function<bool(std::string_view data)>& on_event) {
        if (stopped_) return;
        if (!line_.empty()) take_line(on_event);
        dispatch(on_event);
    }

private:
    void take_line(const std::function<bool(std::string_view)>& on_event) {
        std::string_view line = line_;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("data:")) {
            if (!data_.empty()) data_ += '\n';
            data_ += text::trim_start(line.substr(5));
        } else if (text::trim(line).empty()) {
            dispatch(on_event);
        }
    }
    void dispatch(const std::function<bool(std::string_view)>& on_event) {
        if (data_.empty()) return;
        std::string data = std::move(data_);
        data_.clear();
        if (!on_event(data)) stopped_ = true;
    }

    std::string line_;
    std::string data_;
    bool stopped_ = false;
};

}  // namespace

struct HttpConnection {
    HttpEndpoint endpoint;
    mutable std::mutex mutex;  // guards session_id for readers outside the exchange
    std::optional<std::string> session_id;
};

namespace {

std::optional<std::string> current_session(const HttpConnection& c) {
    std::lock_guard lock(c.mutex);
    return c.session_id;
}

// What one POST gives: the answer, no answer, or an error.
using Outcome = McpResult<std::optional<json>>;

Result<http::Request> build_request(const HttpConnection& c, const json& message) {
    http::Request request;
    request.method = "POST";
    request.url = c.endpoint.url;
    request.headers = {{"Content-Type", "application/json"},
                       {"Accept", "application/json, text/event-stream"},
                       {"MCP-Protocol-Version", std::string(k_protocol_version)}};
    if (c.endpoint.bearer && may_carry_credentials(c.endpoint.url)) {
        // A token with CR or LF would add headers of its own: never sent.
        if (!is_safe_header_value(*c.endpoint.bearer))
            return fail(Error(std::string(k_unreachable), Error("the token is not a valid header value")));
        request.headers.emplace_back("Authorization", "Bearer " + *c.endpoint.bearer);
    }
    if (auto session = current_session(c)) {
        if (!is_safe_header_value(*session))
            return fail(Error(std::string(k_unreachable), Error("the session id is not a valid header value")));
        request.headers.emplace_back("mcp-session-id", *session);
    }
    request.body = message.dump(-1, ' ', false, json::error_handler_t::replace);
    request.connect_timeout = c.endpoint.head_limit;
    request.head_timeout = c.endpoint.head_limit;
    request.total_timeout = c.endpoint.head_limit + c.endpoint.body_limit;
    return request;
}

// Posts the reply to a request the server made inside a stream; what comes back is not used.
void answer_server_request(const HttpConnection& c, const json& request) {
    auto post = build_request(c, reply_to_server_request(request));
    if (!post) return;
    (void)http::send(*post);
}

// One POST as its answer arrives: how the body is read, what came of it so far, and the drain
// of what follows the outcome.
class Exchange {
public:
    Exchange(HttpConnection& c, std::optional<std::uint64_t> request_id, const NotificationSink& on_notification)
        : c_(c), request_id_(request_id), on_notification_(on_notification) {}

    Outcome run(const http::Request& request) {
        auto sent = http::stream(
            request, [this](const http::Response& head) { return on_head(head); },
            [this](std::string_view chunk) { return on_chunk(chunk); }, http::Cancel([this] { return drain_over(); }));
        if (!sent && !got_head_) return fail(Error(std::string(k_unreachable), std::move(sent).error()));
        return outcome(static_cast<bool>(sent));
    }

private:
    enum class Mode { skip, json_body, stream, error_body };

    void start_drain() { drain_until_ = std::chrono::steady_clock::now() + k_http_drain_limit; }
    // Ends a drain that takes too long; the transfer, and its connection, are then cut.
    bool drain_over() const { return drain_until_ && std::chrono::steady_clock::now() >= *drain_until_; }

    bool on_event(std::string_view data) {
        auto parsed = brind::json::parse_strict(data);
        if (!parsed || !parsed->is_object()) return true;
        json& event = *parsed;
        if (is_answer(event)) {
            if (answer_id(event) == request_id_) {
                kept_ = std::move(event);
                return false;  // the answer: later events are not looked at
            }
            return true;
        }
        if (!event.contains("method")) return true;
        if (event.contains("id")) answer_server_request(c_, event);
        else if (on_notification_) on_notification_(event);
        return true;
    }

    bool on_head(const http::Response& head) {
        got_head_ = true;
        status_ = head.status;
        if (auto session = head.header("mcp-session-id"); session && is_safe_header_value(*session)) {
            std::lock_guard lock(c_.mutex);
            c_.session_id = *session;
        }
        if (status_ == 401 && (c_.endpoint.oauth_connector_id || !c_.endpoint.bearer ||
                               !may_carry_credentials(c_.endpoint.url)))
            needs_sign_in_ = true;
        if (status_ == 202 || needs_sign_in_ || !request_id_) {
            start_drain();
            return true;
        }
        auto type = head.header("content-type");
        const bool stream = type && is_safe_header_value(*type) && type->find("text/event-stream") != std::string::npos;
        if (status_ < 200 || status_ > 299) mode_ = Mode::error_body;
        else mode_ = stream ? Mode::stream : Mode::json_body;
        return true;
    }

    bool on_chunk(std::string_view chunk) {
        if (drain_until_) {
            drained_ += chunk.size();
            return drained_ <= k_drain_bytes;
        }
        switch (mode_) {
            case Mode::skip: return false;
            case Mode::error_body:
                body_.append(chunk);
                if (body_.size() >= k_error_body_bytes) start_drain();
                return true;
            case Mode::json_body:
                if (body_.size() + chunk.size() > k_max_message_bytes) {
                    too_large_ = true;
                    return false;
                }
                body_.append(chunk);
                return true;
            case Mode::stream:
                if (!events_.feed(chunk, [this](std::string_view data) { return on_event(data); })) {
                    too_large_ = true;
                    return false;
                }
                if (kept_) start_drain();
                return true;
        }
        return false;
    }

    // What the exchange gave, once the transfer ended (`sent`: it ended whole).
    Outcome outcome(bool sent) {
        // A body that could not be read whole counts as what arrived of it.
        if (needs_sign_in_) return std::unexpected(McpError::needs_sign_in_error());
        if (too_large_) return fail(std::string(k_message_too_large));
        if (status_ == 202 || !request_id_) return std::optional<json>();
        if (mode_ == Mode::error_body) {
            if (status_ == 401 || status_ == 403)
                return fail("the connector refused the token (HTTP " + status_with_reason(status_) +
                            ") - check it in Customize → Connectors");
            std::string shown(text::take_chars(text::lossy_utf8(body_), k_error_body_chars));
            return fail("the connector answered HTTP " + status_with_reason(status_) + ": " + shown);
        }
        if (mode_ == Mode::stream) {
            if (!kept_ && sent) events_.finish([this](std::string_view data) { return on_event(data); });
            return std::move(kept_);
        }
        if (!sent) body_.clear();
        auto parsed = brind::json::parse_strict(body_);
        if (!parsed) return fail(Error("the connector sent something that is not JSON", std::move(parsed).error()));
        return std::optional<json>(std::move(*parsed));
    }

    HttpConnection& c_;
    const std::optional<std::uint64_t> request_id_;
    const NotificationSink& on_notification_;
    Mode mode_ = Mode::skip;
    long status_ = 0;
    bool got_head_ = false;
    bool needs_sign_in_ = false;
    bool too_large_ = false;
    std::string body_;
    std::optional<json> kept_;
    EventReader events_;
    // Once the outcome is known, the rest of the body matters only for keeping the connection.
    std::optional<std::chrono::steady_clock::time_point> drain_until_;
    std::size_t drained_ = 0;
};

Outcome post_mcp_http_message(HttpConnection& c, const json& message, std::optional<std::uint64_t> request_id,
                              const NotificationSink& on_notification) {
    auto request = build_request(c, message);
    if (!request) return fail(std::move(request).error());
    return Exchange(c, request_id, on_notification).run(*request);
}

}  // namespace

std::unique_ptr<HttpConnection, void (*)(HttpConnection*)> open_http_connection(HttpEndpoint endpoint) {
    auto* c = new HttpConnection;
    c->endpoint = std::move(endpoint);
    return {c, [](HttpConnection* p) { delete p; }};
}

McpResult<std::optional<json>> send_mcp_http_message(HttpConnection& c, const json& message,
                                                     std::optional<std::uint64_t> request_id,
                                                     const NotificationSink& on_notification) {
    auto outcome = post_mcp_http_message(c, message, request_id, on_notification);
    if (outcome || !outcome.error().needs_sign_in() || !c.endpoint.oauth_connector_id || !c.endpoint.refresh)
        return outcome;
    auto fresh = c.endpoint.refresh(*c.endpoint.oauth_connector_id);
    if (!fresh) return outcome;  // the refresh's own error is not the user's business here
    c.endpoint.bearer = *fresh;
    return post_mcp_http_message(c, message, request_id, on_notification);
}

std::optional<std::string> http_session_id(const HttpConnection& c) { return current_session(c); }

}  // namespace brind::mcp::detail
