#include "mcp/oauth_sign_in.hpp"

#include "mcp/address_rules.hpp"
#include "mcp/client_session.hpp"
#include "mcp/connector_servers.hpp"
#include "mcp/http_status.hpp"
#include "mcp/mcp_commands.hpp"
#include "mcp/sign_in_return.hpp"
#include "platform/base64.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

namespace brind::mcp {

namespace bj = brind::json;

namespace {

using Json = nlohmann::json;

constexpr std::string_view k_no_sign_in = "this connector does not offer a sign-in - add it with a token instead";
constexpr std::string_view k_unreachable = "could not reach the sign-in server";


// The origin as text, or none when `address` is not an absolute URL.
std::optional<std::string> origin_of(std::string_view address) {
    auto parsed = url::parse(address);
    if (!parsed) return std::nullopt;
    return parsed->origin().serialize();
}

// Two addresses naming the same thing once both are read as URLs.
bool same_address(std::string_view a, std::string_view b) {
    auto pa = url::parse(a), pb = url::parse(b);
    return pa && pb && pa->href() == pb->href();
}

http::Request sign_in_request(std::string method, std::string address) {
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(address);
    request.headers = {{"User-Agent", std::string(k_token_user_agent)}};
    request.connect_timeout = k_sign_in_request_limit;
    request.head_timeout = k_sign_in_request_limit;
    request.total_timeout = k_sign_in_request_limit;
    return request;
}

// GET with Accept application/json: the parsed value, or none for a failed send, a status
// outside 2xx or a body that is not JSON. Only an address that may vouch for a sign-in is
// asked, and only an answer from such an address (after redirects) counts.
Result<std::optional<Json>> fetch_json_document(const std::string& address) {
    if (!may_carry_credentials(address)) return fail(std::string(k_sign_in_not_https));
    auto request = sign_in_request("GET", address);
    request.headers.emplace_back("Accept", "application/json");
    auto response = http::send(request);
    if (!response || response->status < 200 || response->status > 299) return std::nullopt;
    if (!response->final_url.empty() && !may_carry_credentials(response->final_url))
        return fail(std::string(k_sign_in_not_https));
    auto value = bj::parse_strict(response->body);
    if (!value) return std::nullopt;
    return std::optional<Json>(std::move(*value));
}

// The first WWW-Authenticate header of the MCP server's answer to an initialize request; its
// status does not matter, and nothing past the head is read.
std::optional<std::string> probe_www_authenticate(std::string_view url) {
    auto request = sign_in_request("POST", std::string(url));
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Accept", "application/json, text/event-stream");
    request.body = bj::to_compact(nlohmann::ordered_json{
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "initialize"},
        {"params",
         {{"protocolVersion", k_protocol_version},
          {"capabilities", nlohmann::ordered_json::object()},
          {"clientInfo", {{"name", k_client_name}, {"version", k_client_version}}}}}});
    std::optional<std::string> header;
    (void)http::stream(
        request,
        [&](const http::Response& head) {
            header = head.header("www-authenticate");
            return false;
        },
        [](std::string_view) { return false; });
    return header;
}

std::vector<std::string> text_entries(const Json& doc, const char* member) {
    std::vector<std::string> out;
    if (!doc.is_object()) return out;
    auto it = doc.find(member);
    if (it == doc.end() || !it->is_array()) return out;
    for (const auto& e : *it)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

std::optional<std::string> string_member(const Json& doc, const char* member) {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find(member);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The protected-resource document of `url`: from the address the server's refusal named,
// else from its well-known addresses. It must name the resource its address was made for:
// `url`, or for the root form ("{origin}/.well-known/oauth-protected-resource", which carries
// no path) the origin as well.
Result<std::optional<Json>> protected_resource_document(std::string_view url,
                                                        const std::optional<std::string>& www_authenticate) {
    std::vector<std::string> candidates;
    if (www_authenticate)
        if (auto address = resource_metadata_address(*www_authenticate)) candidates.push_back(*address);
    for (auto& address : well_known_urls(url, "oauth-protected-resource", RootForm::also)) candidates.push_back(std::move(address));
    const std::string origin = origin_of(url).value_or("");
    const std::string root_form = origin + "/.well-known/oauth-protected-resource";
    for (const auto& address : candidates) {
        auto doc = TRY(fetch_json_document(address));
        if (!doc) continue;
        auto resource = string_member(*doc, "resource");
        const bool names_it = resource && (same_address(*resource, url) ||
                                           (same_address(address, root_form) && same_address(*resource, origin)));
        if (!names_it) return fail(std::string(k_sign_in_server_mismatch));
        return doc;
    }
    return std::nullopt;
}

// Whether a document's issuer is `issuer`. They are compared as written, except that an
// issuer without a path is the same with or without its "/" ("https://a.example/" and
// "https://a.example" name one address).
bool same_issuer(const std::optional<std::string>& named, const std::string& issuer) {
    if (!named) return false;
    if (*named == issuer) return true;
    auto root_only = [](const std::string& text) -> std::optional<std::string> {
        auto parsed = url::parse(text);
        if (!parsed || parsed->pathname() != "/" || text.find_first_of("?#") != std::string::npos) return std::nullopt;
        std::string trimmed = text;
        while (trimmed.ends_with('/')) trimmed.pop_back();
        if (trimmed != parsed->origin().serialize()) return std::nullopt;
        return parsed->origin().serialize();
    };
    const auto a = root_only(*named);
    const auto b = root_only(issuer);
    return a && b && *a == *b;
}

// The sign-in server's metadata for `issuer`. A document that names another issuer is not
// used; when only such documents were found, the sign-in server does not match.
Result<Json> authorization_server_document(const std::string& issuer) {
    if (!may_carry_credentials(issuer)) return fail(std::string(k_sign_in_not_https));
    // An issuer with a path has its documents there: the root form would be another issuer's.
    std::vector<std::string> candidates = well_known_urls(issuer, "oauth-authorization-server", RootForm::without_path_only);
    for (auto& address : well_known_urls(issuer, "openid-configuration", RootForm::without_path_only))
        candidates.push_back(std::move(address));
    // OpenID Connect places its document after the issuer's own path (realms, tenants).
    if (auto parsed = url::parse(issuer); parsed && parsed->pathname() != "/" && !parsed->pathname().empty()) {
        std::string base(issuer);
        while (base.ends_with('/')) base.pop_back();
        candidates.push_back(base + "/.well-known/openid-configuration");
    }
    bool mismatched = false;
    for (const auto& address : candidates) {
        auto doc = TRY(fetch_json_document(address));
        if (!doc) continue;
        if (!same_issuer(string_member(*doc, "issuer"), issuer)) {
            mismatched = true;
            continue;
        }
        return std::move(*doc);
    }
    return fail(std::string(mismatched ? k_sign_in_server_mismatch : k_no_sign_in));
}

struct ServerEndpoints {
    std::string issuer;
    std::string authorization;
    std::string token;
    std::optional<std::string> registration;
    std::vector<std::string> auth_methods;
};

Result<ServerEndpoints> read_server_document(const Json& doc, std::string issuer) {
    ServerEndpoints out;
    out.issuer = std::move(issuer);
    auto authorization = string_member(doc, "authorization_endpoint");
    if (!authorization) return fail("the sign-in server has no sign-in page");
    auto token = string_member(doc, "token_endpoint");
    if (!token) return fail("the sign-in server has no token address");
    out.authorization = std::move(*authorization);
    out.token = std::move(*token);
    out.registration = string_member(doc, "registration_endpoint");
    out.auth_methods = text_entries(doc, "token_endpoint_auth_methods_supported");
    // The code, the verifier, the client secret and later the refresh token go there.
    if (!may_carry_credentials(out.token) || (out.registration && !may_carry_credentials(*out.registration)))
        return fail(std::string(k_sign_in_not_https));
    // The verifier would travel in clear with "plain": a server that cannot check S256 is not used.
    if (doc.contains("code_challenge_methods_supported")) {
        auto methods = text_entries(doc, "code_challenge_methods_supported");
        if (std::find(methods.begin(), methods.end(), "S256") == methods.end())
            return fail("the sign-in server does not offer the S256 code challenge");
    }
    return out;
}

struct RegisteredClient {
    std::string id;
    std::optional<std::string> secret;
    std::string auth_method;
};

Result<RegisteredClient> register_client(const std::string& endpoint, const std::string& redirect_uri,
                                         std::string auth_method) {
    auto request = sign_in_request("POST", endpoint);
    request.follow_redirects = false;
    request.headers.emplace_back("Accept", "application/json");
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = bj::to_compact(nlohmann::ordered_json{
        {"client_name", k_client_name},
        {"client_uri", k_sign_in_client_uri},
        {"redirect_uris", {redirect_uri}},
        {"grant_types", {"authorization_code", "refresh_token"}},
        {"response_types", {"code"}},
        {"token_endpoint_auth_method", auth_method}});
    auto response = http::send(request);
    if (!response) return fail(std::string(k_unreachable));
    const Json answer = bj::parse_strict(response->body).value_or(Json());
    if (response->status < 200 || response->status > 299) {
        const char* member = answer.is_object() && answer.contains("error_description") ? "error_description" : "error";
        const std::string reason = string_member(answer, member).value_or("no reason given");
        return fail("the sign-in server would not register the app (HTTP " + status_with_reason(response->status) +
                    "): " + reason);
    }
    RegisteredClient client;
    auto id = string_member(answer, "client_id");
    if (!id) return fail("the sign-in server registered the app without an id");
    client.id = std::move(*id);
    client.secret = string_member(answer, "client_secret");
    client.auth_method = string_member(answer, "token_endpoint_auth_method").value_or(std::move(auth_method));
    return client;
}

std::uint64_t unix_now_seconds() { return runtime::clock().wall_ms() / 1000; }

// Steps 8 onwards: return address, registration, browser, code exchange, storing.
Result<void> sign_in_with_server(std::string_view id, std::string_view url, const ServerEndpoints& server,
                                 const std::vector<std::string>& scopes, std::uint64_t generation) {
    ReturnAddress address = TRY(open_return_address());
    if (!server.registration)
        return fail("this connector only signs in apps it already knows - add it with a token instead");
    RegisteredClient client = TRY(register_client(*server.registration, address.redirect_uri,
                                                  choose_client_auth_method(server.auth_methods)));
    const std::string verifier = TRY(random_url_token(32));
    const std::string state = TRY(random_url_token(16));
    FormPairs params{{"response_type", "code"},
                     {"client_id", client.id},
                     {"redirect_uri", address.redirect_uri},
                     {"code_challenge", pkce_challenge(verifier)},
                     {"code_challenge_method", "S256"},
                     {"state", state},
                     {"resource", std::string(url)}};
    if (!scopes.empty()) {
        std::string joined;
        for (const auto& s : scopes) joined += (joined.empty() ? "" : " ") + s;
        params.emplace_back("scope", std::move(joined));
    }
    const std::string page = TRY(build_authorization_url(server.authorization, params));
    TRY(open_sign_in_page(page));
    const std::string code = TRY(wait_for_oauth_callback(address, state, generation, server.issuer));

    ConnectorSignIn record;
    record.token_endpoint = server.token;
    record.client_id = client.id;
    record.client_secret = client.secret;
    record.auth_method = client.auth_method;
    record.resource = std::string(url);
    TokenAnswer answer = TRY(request_connector_token(record, {{"grant_type", "authorization_code"},
                                                              {"code", code},
                                                              {"redirect_uri", address.redirect_uri},
                                                              {"code_verifier", verifier},
                                                              {"resource", std::string(url)}}));
    record.access_token = std::move(answer.access_token);
    record.refresh_token = std::move(answer.refresh_token);
    if (answer.expires_in) record.expires_at = unix_now_seconds() + *answer.expires_in;
    return save_connector_sign_in(id, record);
}

}  // namespace

std::vector<std::string> well_known_urls(std::string_view base, std::string_view suffix, RootForm root) {
    auto parsed = url::parse(base);
    if (!parsed) return {};
    const std::string origin = parsed->origin().serialize();
    std::string_view path = parsed->pathname();
    while (path.ends_with('/')) path.remove_suffix(1);
    std::vector<std::string> out;
    const std::string at_root = origin + "/.well-known/" + std::string(suffix);
    if (!path.empty()) out.push_back(at_root + std::string(path));
    if (path.empty() || root == RootForm::also) out.push_back(at_root);
    return out;
}

Result<std::string> random_url_token(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t n = ::getrandom(bytes.data() + filled, count - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("no randomness: " + os_error_text(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
    return base64::encode_url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string pkce_challenge(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64::encode_url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<std::string> build_authorization_url(std::string_view endpoint, const FormPairs& params) {
    auto parsed = url::parse(endpoint);
    if (!parsed) return fail("the sign-in server's page address is not valid");
    std::string href(parsed->href());
    const std::string fragment(parsed->hash());
    href.resize(href.size() - fragment.size());
    const std::string added = form_encode(params);
    if (!parsed->query()) href += '?';
    else if (!parsed->query()->empty()) href += '&';
    href += added;
    href += fragment;
    auto extended = url::parse(href);
    if (!extended) return fail("the sign-in server's page address is not valid");
    return std::string(extended->href());
}

namespace {

// Whether a WWW-Authenticate value can be read at all: visible ASCII and tabs only.
bool readable_challenge(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

// A parameter's value from just after its "=": up to the closing quote when it is quoted
// (or to the end without one), else up to the first space or comma.
std::string_view parameter_value(std::string_view rest) {
    if (rest.starts_with('"')) {
        rest.remove_prefix(1);
        return rest.substr(0, rest.find('"'));
    }
    return rest.substr(0, rest.find_first_of(" ,"));
}

}  // namespace

std::optional<std::string> resource_metadata_address(std::string_view value) {
    if (!readable_challenge(value)) return std::nullopt;
    constexpr std::string_view k_param = "resource_metadata=";
    auto at = value.find(k_param);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view address = parameter_value(value.substr(at + k_param.size()));
    if (address.empty()) return std::nullopt;
    return std::string(address);
}

std::vector<std::string> challenge_scopes(std::string_view value) {
    if (!readable_challenge(value)) return {};
    constexpr std::string_view k_param = "scope=";
    for (auto at = value.find(k_param); at != std::string_view::npos; at = value.find(k_param, at + 1)) {
        // The parameter itself, not the end of another one's name (a "resource_scope=").
        if (at > 0 && value[at - 1] != ' ' && value[at - 1] != '\t' && value[at - 1] != ',') continue;
        std::vector<std::string> scopes;
        for (auto scope : text::split(parameter_value(value.substr(at + k_param.size())), " "))
            if (!scope.empty()) scopes.emplace_back(scope);
        return scopes;
    }
    return {};
}

std::string choose_client_auth_method(const std::vector<std::string>& advertised) {
    auto has = [&](std::string_view m) { return std::find(advertised.begin(), advertised.end(), m) != advertised.end(); };
    if (advertised.empty() || has("none")) return "none";
    if (has("client_secret_post")) return "client_secret_post";
    return "client_secret_basic";
}

Result<void> sign_in_connector(std::string_view id, std::string_view url) {
    const std::uint64_t generation = sign_in_generation().fetch_add(1) + 1;
    const auto challenge = probe_www_authenticate(url);
    auto resource_doc = TRY(protected_resource_document(url, challenge));
    std::string issuer;
    if (resource_doc) {
        auto servers = resource_doc->find("authorization_servers");
        if (servers != resource_doc->end() && servers->is_array() && !servers->empty() && servers->front().is_string())
            issuer = servers->front().get<std::string>();
    }
    if (issuer.empty()) {
        auto origin = origin_of(url);
        if (!origin) return fail("that address is not a web address");
        issuer = std::move(*origin);
    }
    const Json server_doc = TRY(authorization_server_document(issuer));
    const ServerEndpoints server = TRY(read_server_document(server_doc, issuer));
    // The scope the server's refusal asks for is what its tokens must carry; only without
    // one are all the scopes the resource supports asked for.
    std::vector<std::string> scopes = challenge ? challenge_scopes(*challenge) : std::vector<std::string>{};
    if (scopes.empty() && resource_doc) scopes = text_entries(*resource_doc, "scopes_supported");
    return sign_in_with_server(id, url, server, scopes, generation);
}

Result<void> connectors_sign_in_job(const DataDir& data_dir, std::string_view id) {
    auto find = [&](std::vector<Connector>& list) {
        return std::find_if(list.begin(), list.end(), [&](const Connector& c) { return c.id == id; });
    };
    auto list = load_connectors(data_dir);
    auto it = find(list);
    if (it == list.end()) return fail("no connector " + std::string(id));
    if (it->kind != "http") return fail("only a hosted connector signs in");
    TRY(sign_in_connector(id, it->url));
    Connector changed;
    {
        std::lock_guard lock(connectors_file_lock());
        auto again = load_connectors(data_dir);
        auto now = find(again);
        if (now == again.end()) return fail("the connector was removed while signing in");
        now->auth = "oauth";
        now->enabled = true;
        changed = *now;
        TRY(save_connectors_file(data_dir, again));
    }
    stop_connector(id);
    start_connector_server(std::move(changed));
    return {};
}

}  // namespace brind::mcp
