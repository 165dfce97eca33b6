#pragma once
// A connector's OAuth sign-in, kept in the credential store under "connector.{id}.oauth"
// (split over "connector.{id}.oauth.part{k}" entries when long), and the token requests
// that make and refresh it.
//
// Every operation on one connector's sign-in (load, save, delete, refresh) runs under that
// connector's own lock, so a refresh never overlaps a save or another refresh; a refresher
// that waited while another one finished uses the token that one stored instead of spending
// the refresh token a second time.

#include "platform/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brind::mcp {

// Members in the stored order.
struct ConnectorSignIn {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::uint64_t> expires_at;  // seconds since the Unix epoch
    std::string token_endpoint;
    std::string client_id;
    std::optional<std::string> client_secret;
    std::string auth_method;  // "client_secret_basic", "client_secret_post", or the id alone
    std::string resource;

    bool operator==(const ConnectorSignIn&) const = default;
};

struct TokenAnswer {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::uint64_t> expires_in;
};

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// A stored text longer than this many characters is split into pieces of this size.
inline constexpr std::size_t k_sign_in_piece_chars = 1000;
// A marker naming more pieces than this reads as not signed in, and a record that would need
// more is not stored: nothing may drive a delete loop through billions of store calls.
inline constexpr std::uint64_t k_max_sign_in_pieces = 64;
// The first byte of a split marker, followed by "parts:" and the count.
inline constexpr std::string_view k_split_marker_prefix = "\x01parts:";

inline constexpr std::chrono::seconds k_token_head_timeout{30};
inline constexpr std::chrono::seconds k_token_body_timeout{30};
inline constexpr std::string_view k_token_user_agent = "BRINDLEMARSH/0.1.0";

// "connector.{id}.oauth".
std::string sign_in_entry_name(std::string_view connector_id);

// Compact JSON in the member order; absent members as null.
std::string sign_in_text(const ConnectorSignIn& record);
Result<ConnectorSignIn> parse_sign_in(std::string_view text);

// Never fails: a missing entry, a bad marker, a missing piece or an unreadable record all
// read as not signed in.
std::optional<ConnectorSignIn> load_connector_sign_in(std::string_view connector_id);
// Writes the new entries first and only then deletes pieces of an earlier, longer record, so
// a reader never finds the connector signed out in between. Fails with "save the sign-in in
// the credential store" over the store's error.
Result<void> save_connector_sign_in(std::string_view connector_id, const ConnectorSignIn& record);
// Deletes the record and its pieces; every failure is ignored.
void delete_connector_sign_in(std::string_view connector_id);
// Asks the token endpoint for a new access token with the stored refresh token, stores the
// new record and returns the new access token.
Result<std::string> refresh_connector_sign_in(std::string_view connector_id);

// POSTs `pairs` (then the client's own pairs) form-encoded to the record's token endpoint.
// The endpoint must be https, or http on a loopback host; anything else is refused unsent.
Result<TokenAnswer> request_connector_token(const ConnectorSignIn& record, const FormPairs& pairs);

// application/x-www-form-urlencoded: "+" for a space, letters, digits and *-._ kept.
std::string form_encode(const FormPairs& pairs);

}  // namespace brind::mcp
