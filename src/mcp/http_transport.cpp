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

Outcome post_mcp_http_message(HttpConnection& c, const json& message, std::optional<std::uint64_t> request_id,
                              const NotificationSink& on_notification) {
    auto request = build_request(c, message);
    if (!request) return fail(std::move(request).error());

    enum class Mode { skip, json_body, stream, error_body };
    Mode mode = Mode::skip;
    long status = 0;
    bool got_head = false;
    bool needs_sign_in = false;
    bool too_large = false;
    std::string body;
    std::optional<json> kept;
    EventReader events;
    // Once the outcome is known, the rest of the body matters only for keeping the connection.
    std::optional<std::chrono::steady_clock::time_point> drain_until;
    std::size_t drained = 0;
    auto start_drain = [&] { drain_until = std::chrono::steady_clock::now() + k_http_drain_limit; };

    auto on_event = [&](std::string_view data) {
        auto parsed = brind::json::parse_strict(data);
        if (!parsed || !parsed->is_object()) return true;
        json& event = *parsed;
        if (is_answer(event)) {
            if (answer_id(event) == request_id) {
                kept = std::move(event);
                return false;  // the answer: later events are not looked at
            }
            return true;
        }
        if (!event.contains("method")) return true;
        if (event.contains("id")) answer_server_request(c, event);
        else if (on_notification) on_notification(event);
        return true;
    };

    auto on_head = [&](const http::Response& head) {
        got_head = true;
        status = head.status;
        if (auto session = head.header("mcp-session-id"); session && is_safe_header_value(*session)) {
            std::lock_guard lock(c.mutex);
            c.session_id = *session;
        }
        if (status == 401 && (c.endpoint.oauth_connector_id || !c.endpoint.bearer ||
                              !may_carry_credentials(c.endpoint.url)))
            needs_sign_in = true;
        if (status == 202 || needs_sign_in || !request_id) {
            start_drain();
            return true;
        }
        auto type = head.header("content-type");
        const bool stream = type && is_safe_header_value(*type) && type->find("text/event-stream") != std::string::npos;
        if (status < 200 || status > 299) mode = Mode::error_body;
        else mode = stream ? Mode::stream : Mode::json_body;
        return true;
    };

    auto on_chunk = [&](std::string_view chunk) {
        if (drain_until) {
            drained += chunk.size();
            return drained <= k_drain_bytes;
        }
        switch (mode) {
            case Mode::skip: return false;
            case Mode::error_body:
                body.append(chunk);
                if (body.size() >= k_error_body_bytes) start_drain();
                return true;
            case Mode::json_body:
                if (body.size() + chunk.size() > k_max_message_bytes) {
                    too_large = true;
                    return false;
                }
                body.append(chunk);
                return true;
            case Mode::stream:
                if (!events.feed(chunk, on_event)) {
                    too_large = true;
                    return false;
                }
                if (kept) start_drain();
                return true;
        }
        return false;
    };
    // Ends a drain that takes too long; the transfer, and its connection, are then cut.
    auto drain_over = [&] { return drain_until && std::chrono::steady_clock::now() >= *drain_until; };

    auto sent = http::stream(*request, on_head, on_chunk, http::Cancel(drain_over));
    if (!sent && !got_head) return fail(Error(std::string(k_unreachable), std::move(sent).error()));
    // A body that could not be read whole counts as what arrived of it.
    if (needs_sign_in) return std::unexpected(McpError::needs_sign_in_error());
    if (too_large) return fail(std::string(k_message_too_large));
    if (status == 202 || !request_id) return std::optional<json>();
    if (mode == Mode::error_body) {
        if (status == 401 || status == 403)
            return fail("the connector refused the token (HTTP " + status_with_reason(status) +
                        ") - check it in Customize → Connectors");
        std::string shown(text::take_chars(text::lossy_utf8(body), k_error_body_chars));
        return fail("the connector answered HTTP " + status_with_reason(status) + ": " + shown);
    }
    if (mode == Mode::stream) {
        if (!kept && sent) events.finish(on_event);
        return kept;
    }
    if (!sent) body.clear();
    auto parsed = brind::json::parse_strict(body);
    if (!parsed) return fail(Error("the connector sent something that is not JSON", std::move(parsed).error()));
    return std::optional<json>(std::move(*parsed));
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
