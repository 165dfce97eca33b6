#pragma once
// Signing a hosted connector in with OAuth, as a native app with no client of its own at the
// service: the sign-in server is found from the connector's address (protected-resource
// metadata, then the server's own metadata), the app registers itself there, the browser goes
// to the sign-in page with a PKCE (S256) code request that names the connector as the
// resource, the code comes back on the loopback return address (mcp/sign_in_return.hpp) and
// is exchanged for tokens, which go to the credential store (mcp/connector_sign_in.hpp) and
// nowhere else.
//
// Every address that receives or vouches for a credential (protected-resource metadata, the
// sign-in server's metadata, registration and token endpoints) must be https, or plain http
// on this computer. The protected-resource document must name the connector's own address
// (one served at the root well-known address may name its origin instead), and the sign-in
// server's metadata the issuer it was fetched for. The scope asked for is the one the MCP
// server's refusal names, else every scope its protected-resource document supports.

#include "mcp/connector_sign_in.hpp"
#include "mcp/connectors_file.hpp"
#include "platform/result.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::mcp {

// Each discovery, probe and registration request.
inline constexpr std::chrono::seconds k_sign_in_request_limit{30};
// The product's web site, given at registration.
inline constexpr std::string_view k_sign_in_client_uri = "https://brindlemarsh.app";
inline constexpr std::string_view k_sign_in_not_https = "the sign-in server is not on https";

// The well-known addresses of `base` for `suffix` ("oauth-protected-resource",
// "oauth-authorization-server", "openid-configuration"): for a base with a path, first
// "{origin}/.well-known/{suffix}{path}", then "{origin}/.well-known/{suffix}" when `root` is
// `also` (a protected resource may keep its document at the root; a sign-in server whose issuer
// has a path keeps its own below it). Empty when `base` is not an absolute URL.
enum class RootForm { also, without_path_only };
std::vector<std::string> well_known_urls(std::string_view base, std::string_view suffix, RootForm root);

// `count` random bytes as URL-safe Base64 without padding; "no randomness: {error}".
Result<std::string> random_url_token(std::size_t count);
// The S256 challenge of a PKCE verifier: SHA-256, URL-safe Base64 without padding.
std::string pkce_challenge(std::string_view verifier);
// The endpoint with the parameters form-encoded after its own query.
// "the sign-in server's page address is not valid" when it is not an absolute URL.
Result<std::string> build_authorization_url(std::string_view endpoint, const FormPairs& params);

// The metadata address of a WWW-Authenticate value's resource_metadata parameter; none when
// the value holds bytes outside visible ASCII and tabs, or names no address.
std::optional<std::string> resource_metadata_address(std::string_view www_authenticate);

// The scopes a WWW-Authenticate value's scope parameter asks for (space-separated), in their
// order; empty when it has none or holds bytes outside visible ASCII and tabs.
std::vector<std::string> challenge_scopes(std::string_view www_authenticate);

// The client authentication method to register with, from the advertised list.
std::string choose_client_auth_method(const std::vector<std::string>& advertised);

// Signs connector `id` at address `url` in and stores its sign-in record. Starting it ends the
// wait of every earlier sign-in.
Result<void> sign_in_connector(std::string_view id, std::string_view url);

// The job of connectors_sign_in: signs the stored connector in, then marks it signed in and
// switched on in connectors.json and restarts its server.
Result<void> connectors_sign_in_job(const DataDir& data_dir, std::string_view id);

}  // namespace brind::mcp
