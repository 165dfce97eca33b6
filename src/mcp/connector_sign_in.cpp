#include "mcp/connector_sign_in.hpp"

#include "mcp/address_rules.hpp"
#include "mcp/http_status.hpp"
#include "platform/base64.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "state/credentials.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <atomic>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace brind::mcp {

namespace bj = brind::json;

namespace {

// One connector's lock; `generation` moves at every save, so a refresher that waited for
// the lock can tell that the record changed meanwhile.
struct SignInLane {
    std::mutex mutex;
    std::atomic<std::uint64_t> generation{0};
};

SignInLane& lane_for(std::string_view connector_id) {
    static auto* table_mutex = new std::mutex;
    static auto* table = new std::unordered_map<std::string, std::unique_ptr<SignInLane>>;
    std::lock_guard lock(*table_mutex);
    auto& slot = (*table)[std::string(connector_id)];
    if (!slot) slot = std::make_unique<SignInLane>();
    return *slot;
}

std::string piece_entry_name(std::string_view connector_id, std::uint64_t k) {
    return sign_in_entry_name(connector_id) + ".part" + std::to_string(k);
}

// The count of a split marker: an optional "+" and decimal digits that fit 64 bits; nothing
// when `value` is not a marker. A count that is not valid gives an error.
std::optional<Result<std::uint64_t>> marker_count(std::string_view value) {
    if (value.size() < k_split_marker_prefix.size() || !value.starts_with(k_split_marker_prefix)) return std::nullopt;
    std::string_view digits = value.substr(k_split_marker_prefix.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        return Result<std::uint64_t>(fail("the sign-in marker holds no count"));
    return Result<std::uint64_t>(n);
}

std::optional<std::string> read_entry(const std::string& name) {
    auto value = state::read_secret_entry(name);
    if (!value || !*value) return std::nullopt;
    return std::move(**value);
}

std::optional<ConnectorSignIn> load_unlocked(std::string_view connector_id) {
    auto value = read_entry(sign_in_entry_name(connector_id));
    if (!value) return std::nullopt;
    std::string text;
    if (auto count = marker_count(*value)) {
        if (!*count || **count > k_max_sign_in_pieces) return std::nullopt;
        for (std::uint64_t k = 0; k < **count; ++k) {
            auto piece = read_entry(piece_entry_name(connector_id, k));
            if (!piece) return std::nullopt;
            text += *piece;
        }
    } else {
        text = std::move(*value);
    }
    auto record = parse_sign_in(text);
    if (!record) return std::nullopt;
    return std::move(*record);
}

// The number of pieces the stored record is split over (0 when it is stored whole or
// absent), capped so that a hostile marker cannot drive the delete loop.
std::uint64_t stored_piece_count(std::string_view connector_id) {
    auto value = read_entry(sign_in_entry_name(connector_id));
    if (!value) return 0;
    auto count = marker_count(*value);
    if (!count || !*count) return 0;
    return std::min(**count, k_max_sign_in_pieces);
}

void delete_pieces(std::string_view connector_id, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t k = from; k < to; ++k) (void)state::delete_secret_from_keyring(piece_entry_name(connector_id, k));
}

Result<void> save_unlocked(std::string_view connector_id, const ConnectorSignIn& record) {
    const std::string text = sign_in_text(record);
    const std::string entry = sign_in_entry_name(connector_id);
    const std::uint64_t old_pieces = stored_piece_count(connector_id);
    auto stored = [&]() -> Result<std::uint64_t> {
        if (text::char_count(text) <= k_sign_in_piece_chars) {
            TRY(state::save_secret_to_keyring(entry, text));
            return 0;
        }
        std::vector<std::string_view> pieces;
        for (std::string_view rest = text; !rest.empty();) {
            std::string_view piece = text::take_chars(rest, k_sign_in_piece_chars);
            pieces.push_back(piece);
            rest.remove_prefix(piece.size());
        }
        if (pieces.size() > k_max_sign_in_pieces) return fail("the sign-in is too long to store");
        for (std::uint64_t k = 0; k < pieces.size(); ++k)
            TRY(state::save_secret_to_keyring(piece_entry_name(connector_id, k), pieces[k]));
        TRY(state::save_secret_to_keyring(entry, std::string(k_split_marker_prefix) + std::to_string(pieces.size())));
        return pieces.size();
    }();
    if (!stored) return fail(std::move(stored).error().context("save the sign-in in the credential store"));
    // Only now that the new record is complete: the pieces an earlier, longer one left.
    delete_pieces(connector_id, *stored, old_pieces);
    lane_for(connector_id).generation.fetch_add(1);
    return {};
}

std::uint64_t now_seconds() { return runtime::clock().wall_ms() / 1000; }


Result<TokenAnswer> parse_token_answer(std::string_view body) {
    auto value = TRY(bj::parse_strict(body));
    auto rec = TRY(bj::RecordReader::open(value, "TokenAnswer"));
    TokenAnswer answer;
    answer.access_token = TRY(rec.required("access_token", bj::read_string));
    answer.refresh_token = TRY(rec.optional("refresh_token", bj::read_string));
    answer.expires_in = TRY(rec.optional("expires_in", bj::read_u64));
    return answer;
}

}  // namespace

std::string sign_in_entry_name(std::string_view connector_id) {
    return "connector." + std::string(connector_id) + ".oauth";
}

std::string sign_in_text(const ConnectorSignIn& r) {
    auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
    nlohmann::ordered_json o;
    o["access_token"] = r.access_token;
    o["refresh_token"] = opt(r.refresh_token);
    o["expires_at"] = opt(r.expires_at);
    o["token_endpoint"] = r.token_endpoint;
    o["client_id"] = r.client_id;
    o["client_secret"] = opt(r.client_secret);
    o["auth_method"] = r.auth_method;
    o["resource"] = r.resource;
    return bj::to_compact(o);
}

Result<ConnectorSignIn> parse_sign_in(std::string_view text) {
    auto value = TRY(bj::parse_strict(text));
    auto rec = TRY(bj::RecordReader::open(value, "ConnectorSignIn"));
    ConnectorSignIn r;
    r.access_token = TRY(rec.required("access_token", bj::read_string));
    r.refresh_token = TRY(rec.optional("refresh_token", bj::read_string));
    r.expires_at = TRY(rec.optional("expires_at", bj::read_u64));
    r.token_endpoint = TRY(rec.required("token_endpoint", bj::read_string));
    r.client_id = TRY(rec.required("client_id", bj::read_string));
    r.client_secret = TRY(rec.optional("client_secret", bj::read_string));
    r.auth_method = TRY(rec.required("auth_method", bj::read_string));
    r.resource = TRY(rec.required("resource", bj::read_string));
    return r;
}

std::optional<ConnectorSignIn> load_connector_sign_in(std::string_view connector_id) {
    std::lock_guard lock(lane_for(connector_id).mutex);
    return load_unlocked(connector_id);
}

Result<void> save_connector_sign_in(std::string_view connector_id, const ConnectorSignIn& record) {
    std::lock_guard lock(lane_for(connector_id).mutex);
    return save_unlocked(connector_id, record);
}

void delete_connector_sign_in(std::string_view connector_id) {
    auto& lane = lane_for(connector_id);
    std::lock_guard lock(lane.mutex);
    delete_pieces(connector_id, 0, stored_piece_count(connector_id));
    (void)state::delete_secret_from_keyring(sign_in_entry_name(connector_id));
    lane.generation.fetch_add(1);
}

Result<std::string> refresh_connector_sign_in(std::string_view connector_id) {
    auto& lane = lane_for(connector_id);
    const std::uint64_t seen = lane.generation.load();
    std::lock_guard lock(lane.mutex);
    auto stored = load_unlocked(connector_id);
    if (!stored) return fail("not signed in");
    // Another refresh (or a new sign-in) stored a record while this one waited: its token is
    // the fresh one, and the refresh token this caller would send may already be spent.
    if (lane.generation.load() != seen) return stored->access_token;
    if (!stored->refresh_token) return fail("sign in again");
    TokenAnswer answer = TRY(request_connector_token(
        *stored, {{"grant_type", "refresh_token"}, {"refresh_token", *stored->refresh_token}, {"resource", stored->resource}}));
    ConnectorSignIn next = *stored;
    next.access_token = answer.access_token;
    if (answer.refresh_token) next.refresh_token = answer.refresh_token;
    next.expires_at = answer.expires_in ? std::optional<std::uint64_t>(now_seconds() + *answer.expires_in) : std::nullopt;
    TRY(save_unlocked(connector_id, next));
    return next.access_token;
}

std::string form_encode(const FormPairs& pairs) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    auto encode = [](std::string& out, std::string_view s) {
        for (unsigned char c : s) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                c == '.' || c == '_') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += k_hex[c >> 4];
                out += k_hex[c & 0xF];
            }
        }
    };
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        encode(out, name);
        out += '=';
        encode(out, value);
    }
    return out;
}

Result<TokenAnswer> request_connector_token(const ConnectorSignIn& record, const FormPairs& pairs) {
    // The body carries codes, verifiers, secrets and refresh tokens: never in clear to
    // another computer.
    if (!may_carry_credentials(record.token_endpoint))
        return fail("the sign-in server's token address must use https (plain http only on this computer)");
    http::Request request;
    request.method = "POST";
    request.url = record.token_endpoint;
    request.head_timeout = k_token_head_timeout;
    request.total_timeout = k_token_head_timeout + k_token_body_timeout;
    // A redirect would post the same form, secrets and all, to an address nobody checked.
    request.follow_redirects = false;
    request.headers = {{"User-Agent", std::string(k_token_user_agent)}, {"Accept", "application/json"}};
    FormPairs all = pairs;
    if (record.auth_method == "client_secret_post") {
        all.emplace_back("client_id", record.client_id);
        if (record.client_secret) all.emplace_back("client_secret", *record.client_secret);
    } else if (record.auth_method == "client_secret_basic") {
        request.headers.emplace_back("Authorization",
                                     "Basic " + base64::encode(record.client_id + ":" + record.client_secret.value_or("")));
    } else {
        all.emplace_back("client_id", record.client_id);
    }
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = form_encode(all);
    auto response = http::send(request);
    if (!response) return fail(std::move(response).error().context("could not reach the sign-in server"));
    if (response->status < 200 || response->status > 299) {
        return fail("the sign-in server refused (HTTP " + status_with_reason(response->status) +
                    "): " + std::string(text::take_chars(text::lossy_utf8(response->body), 200)));
    }
    auto answer = parse_token_answer(response->body);
    if (!answer) return fail(std::move(answer).error().context("the sign-in server sent an answer without a token"));
    return std::move(*answer);
}

}  // namespace brind::mcp
