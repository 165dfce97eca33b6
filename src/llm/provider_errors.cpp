#include "llm/provider_errors.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace brind::llm {

namespace bj = brind::json;

namespace {

// How often a reader waiting for a body piece looks at the injectable clock again. Pieces and
// stops wake it at once; this only bounds how late a time-out is noticed.
constexpr std::chrono::milliseconds k_chunk_clock_check{50};

constexpr std::array<std::string_view, 12> k_key_rejected_phrases = {
    "authenticat", "credential",    "api key",      "api_key",        "apikey",  "invalid key",
    "invalid token", "unauthorized", "not authorized", "revoked", "suspended", "banned",
};

constexpr std::array<std::string_view, 16> k_exhausted_phrases = {
    "insufficient credits", "insufficient credit", "insufficient_quota",    "insufficient quota",
    "quota exceeded",       "quota_exceeded",      "usage limit",           "usage_limit",
    "out of credits",       "credit balance",      "window_quota_exceeded", "rate limit exceeded",
    "rate_limit_exceeded",  "rate limit reached",  "daily limit",           "free-models-per-day",
};

// Printable ASCII, space and tab: the header values that read as text.
bool is_visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// A whole decimal number with an optional leading "+"; nothing else.
std::optional<std::uint64_t> parse_whole(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> header_number(const http::Response& head, std::string_view name) {
    auto value = head.header(name);
    if (!value || !is_visible_ascii(*value)) return std::nullopt;
    return parse_whole(text::trim(*value));
}

// The provider's own message inside an error body such as {"error":{"message":"..."}}.
std::optional<std::string> inner_message(std::string_view text) {
    auto parsed = bj::parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& body = *parsed;
    const nlohmann::json* taken = nullptr;
    if (auto error = body.find("error"); error != body.end() && error->is_object()) {
        if (auto message = error->find("message"); message != error->end()) taken = &*message;
    }
    if (!taken) {
        if (auto message = body.find("message"); message != body.end()) taken = &*message;
    }
    if (!taken || !taken->is_string()) return std::nullopt;
    return taken->get<std::string>();
}

Error rewrite_chain(const Error& error, const std::function<std::string(std::string_view)>& rewrite) {
    std::string message = rewrite(error.message());
    if (!error.cause()) return Error(std::move(message));
    return Error(std::move(message), rewrite_chain(*error.cause(), rewrite));
}

Error hide_key_in_chain(const Error& error, std::string_view key) {
    return rewrite_chain(error, [key](std::string_view text) { return hide_key(text, key); });
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// Where an address written into a text ends. The HTTP layer writes "url (ADDRESS)", and
// provider bodies quote addresses.
bool ends_address(char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' ||
           c == ')' || c == '\\' || c == 0x7f;
}

// Where the authority of an address written into a text ends at the latest. A password may
// hold a quote or a bracket, so only what ends an authority in any URL (and a blank) counts.
bool ends_authority(char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '\\';
}

// "a=1&b&c=" as "a=***&***&c=": each value hidden, a bare one too, since it may be the secret
// itself; the names stay, so the message still says what was sent.
std::string hide_param_values(std::string_view params) {
    std::string out;
    for (std::size_t from = 0;;) {
        const auto amp = params.find('&', from);
        const std::string_view param = params.substr(from, amp == std::string_view::npos ? amp : amp - from);
        const auto eq = param.find('=');
        if (eq == std::string_view::npos) {
            if (!param.empty()) out += k_hidden_address_part;
        } else {
            out += param.substr(0, eq + 1);
            if (eq + 1 < param.size()) out += k_hidden_address_part;
        }
        if (amp == std::string_view::npos) break;
        out += '&';
        from = amp + 1;
    }
    return out;
}

// One address, from its scheme to its end, with its secrets hidden: the login, the query's
// values and the fragment's (sign-in replies put tokens there).
std::string hide_in_address(std::string_view address) {
    const std::size_t authority = address.find("://") + 3;
    const std::size_t authority_end = std::min(address.find_first_of("/?#", authority), address.size());
    std::string out(address.substr(0, authority));
    std::string_view host = address.substr(authority, authority_end - authority);
    if (const auto at = host.rfind('@'); at != std::string_view::npos) {
        out += k_hidden_address_part;
        host.remove_prefix(at);
    }
    out += host;
    std::string_view rest = address.substr(authority_end);
    const std::size_t hash = std::min(rest.find('#'), rest.size());
    const std::string_view fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
    const std::size_t query = std::min(rest.find('?'), rest.size());
    out += rest.substr(0, query);
    if (query < rest.size()) out += "?" + hide_param_values(rest.substr(query + 1));
    if (!fragment.empty()) out += "#" + hide_param_values(fragment.substr(1));
    return out;
}

// A short key is hidden only where it stands as a whole token, so that pieces of ordinary
// words stay readable.
bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Errors of the HTTP layer raised before anything was sent: the request itself is unusable.
bool is_unformed_request(std::string_view message) {
    return message.starts_with("a request header name is not valid") || message.starts_with("the request header ") ||
           message.starts_with("the HTTP client could not start");
}

}  // namespace

bool is_key_rejected(long status, std::string_view body) {
    if (status == 401) return true;
    if (status != 403) return false;
    if (text::trim(body).empty()) return true;
    return text::contains_any(text::ascii_lower(body), k_key_rejected_phrases);
}

bool is_account_exhausted(long status, std::string_view body) {
    if (status == 402) return true;
    if (status < 400 || status > 429) return false;
    return text::contains_any(text::ascii_lower(body), k_exhausted_phrases);
}

bool is_retryable_status(long status) {
    switch (status) {
        case 408: case 409: case 425: case 429:
        case 500: case 502: case 503: case 504:
        case 520: case 521: case 522: case 523: case 524:
        case 529:
            return true;
        default:
            return false;
    }
}

std::optional<std::uint64_t> retry_after_secs(const http::Response& head) {
    if (auto secs = header_number(head, "retry-after")) return secs;
    auto reset = header_number(head, "x-ratelimit-reset");
    if (!reset) return std::nullopt;
    if (*reset > k_reset_millis_threshold) *reset /= 1000;
    const std::uint64_t now_ms = runtime::clock().wall_ms();
    if (now_ms == 0) return std::nullopt;  // the clock reads before the epoch
    const std::uint64_t now = now_ms / 1000;
    if (*reset <= now) return std::nullopt;
    return *reset - now;
}

std::string hide_address_secrets(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const auto sep = text.find("://", pos);
        if (sep == std::string_view::npos) break;
        std::size_t start = sep;
        while (start > pos && is_scheme_char(text[start - 1])) --start;
        if (start == sep) {  // no scheme before it: not an address
            out += text.substr(pos, sep + 3 - pos);
            pos = sep + 3;
            continue;
        }
        // The address reaches at least past the "@" of a login, quotes in the password and all.
        std::size_t end = sep + 3;
        std::size_t authority_end = end;
        while (authority_end < text.size() && !ends_authority(text[authority_end])) ++authority_end;
        if (const auto at = text.substr(sep + 3, authority_end - sep - 3).rfind('@'); at != std::string_view::npos)
            end = sep + 3 + at + 1;
        while (end < text.size() && !ends_address(text[end])) ++end;
        out += text.substr(pos, start - pos);
        out += hide_in_address(text.substr(start, end - start));
        pos = end;
    }
    out += text.substr(pos);
    return out;
}

std::string hide_key(std::string_view text, std::string_view key) {
    // Addresses first: a key put in their place would end them early at its blank.
    std::string out = hide_address_secrets(text);
    if (key.empty()) return out;
    const bool whole_tokens_only = key.size() < k_shortest_hidden_key;
    for (std::size_t at = out.find(key); at != std::string::npos;) {
        const std::size_t after = at + key.size();
        const bool whole = (at == 0 || !is_token_char(out[at - 1])) && (after == out.size() || !is_token_char(out[after]));
        if (whole_tokens_only && !whole) {
            at = out.find(key, at + 1);
            continue;
        }
        out.replace(at, key.size(), k_hidden_key);
        at = out.find(key, at + k_hidden_key.size());
    }
    return out;
}

std::string provider_error_message(std::string_view label, long status, std::string_view body, std::string_view key) {
    std::string detail(text::trim(body));
    for (int round = 0; round < 4; ++round) {
        auto inner = inner_message(detail);
        if (!inner) break;
        std::string_view trimmed = text::trim(*inner);
        if (trimmed.empty() || trimmed.size() >= detail.size()) break;
        detail = std::string(trimmed);
    }
    // Hidden before the cut, so that a cut cannot leave the start of a key behind.
    detail = text::lossy_utf8(text::take_chars(hide_key(detail, key), k_error_detail_chars));
    const std::string name = hide_key(label, key);
    if (status == 429) return name + " is busy (429): " + detail;
    return name + " returned " + std::to_string(status) + ": " + detail;
}

ProviderError classify_failed_response(std::string_view label, const http::Response& head, std::string_view body,
                                       std::string_view key, RetryAfter retry_after) {
    const std::optional<std::uint64_t> wait =
        retry_after == RetryAfter::read ? retry_after_secs(head) : std::nullopt;
    std::string message = provider_error_message(label, head.status, body, key);
    if (is_key_rejected(head.status, body))
        return Transient{.message = std::move(message), .account_exhausted = true, .key_rejected = true};
    if (is_account_exhausted(head.status, body))
        return Transient{.message = std::move(message), .retry_after = wait, .account_exhausted = true};
    if (is_retryable_status(head.status)) return Transient{.message = std::move(message), .retry_after = wait};
    return Error(std::move(message));
}

ProviderError ProviderError::rewrite_texts(const std::function<std::string(std::string_view)>& rewrite) const {
    std::shared_ptr<const Transient> record = transient_;
    if (record) {
        Transient copy = *record;
        copy.message = rewrite(copy.message);
        record = std::make_shared<const Transient>(std::move(copy));
    }
    return ProviderError(rewrite_chain(error_, rewrite), std::move(record));
}

ProviderError without_secrets(const ProviderError& error, std::string_view key) {
    return error.rewrite_texts([key](std::string_view text) { return hide_key(text, key); });
}

ProviderError cancelled_error() { return Error(std::string(http::k_cancelled)); }

ProviderError send_failure(std::string_view label, const Error& http_error, std::string_view key) {
    if (http_error.message() == http::k_cancelled) return http_error;
    if (is_unformed_request(http_error.message()))
        return Error("provider request could not be sent", hide_key_in_chain(http_error, key));
    return Transient{.message = hide_key(std::string(label) + " request failed: " + http_error.long_form(), key)};
}

// ---- streamed bodies ----------------------------------------------------------------

bool BodyChunks::push(std::string_view chunk) {
    if (chunk.empty()) return !closed();
    // Copied outside the lock, into memory a read piece left, so the reader is not held up
    // by the copy.
    std::string piece;
    std::unique_lock lock(mutex_);
    if (!spare_.empty()) {
        piece = std::move(spare_.back());
        spare_.pop_back();
    }
    lock.unlock();
    piece.assign(chunk);
    lock.lock();
    // Only the transfer waits here, and only while pieces are queued, so the reader always
    // has something to take: it never waits for data at the same time (its silence clock
    // cannot run out because of this wait). A reader that stops reading closes, which ends
    // the wait. An end or failure cannot arrive meanwhile: the transfer thread that would
    // report it is the one waiting.
    room_.wait(lock, [&] { return closed_ || queued_ <= k_queue_limit; });
    if (closed_) return false;
    const bool was_empty = pieces_.empty();
    queued_ += piece.size() + k_piece_overhead;
    pieces_.push_back(std::move(piece));
    // A reader only waits on an empty queue.
    if (was_empty) cv_.notify_all();
    return true;
}

void BodyChunks::finish() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_all();
    room_.notify_all();
}

void BodyChunks::fail(std::string text) {
    std::lock_guard lock(mutex_);
    if (!ended_) failure_ = std::move(text);
    ended_ = true;
    cv_.notify_all();
    room_.notify_all();
}

void BodyChunks::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
    room_.notify_all();
}

void BodyChunks::recycle(std::string piece) {
    std::lock_guard lock(mutex_);
    if (spare_.size() < k_spare_pieces) spare_.push_back(std::move(piece));
}

bool BodyChunks::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

Result<std::optional<std::string>> next_body_chunk(BodyChunks& body, const runtime::CancelFlag* cancel) {
    const auto start = runtime::clock().mono();
    // Registered before the lock is taken: the callback takes it, and may run at once.
    runtime::CancelCallback wake(cancel, [&body] {
        std::lock_guard lock(body.mutex_);
        body.cv_.notify_all();
    });
    std::unique_lock lock(body.mutex_);
    for (;;) {
        if (cancel && cancel->raised()) return brind::fail(std::string(http::k_cancelled));
        if (!body.pieces_.empty()) {
            std::string piece = std::move(body.pieces_.front());
            body.pieces_.pop_front();
            const bool was_full = body.queued_ > BodyChunks::k_queue_limit;
            body.queued_ -= piece.size() + BodyChunks::k_piece_overhead;
            if (was_full && body.queued_ <= BodyChunks::k_queue_limit) body.room_.notify_all();
            return piece;
        }
        if (body.failure_) return brind::fail(*body.failure_);
        if (body.ended_) return std::nullopt;
        const auto waited = runtime::clock().mono() - start;
        if (waited >= k_body_chunk_timeout)
            return brind::fail("no data for " + std::to_string(k_body_chunk_timeout.count()) + " seconds");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(k_body_chunk_timeout - waited);
        body.cv_.wait_for(lock, std::min(left + std::chrono::milliseconds(1), k_chunk_clock_check));
    }
}

}  // namespace brind::llm
