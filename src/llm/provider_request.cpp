#include "llm/provider_request.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/text.hpp"

namespace brind::llm {
namespace {

bool is_control(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

bool is_port(std::string_view digits) {
    if (digits.empty()) return true;  // "host:" leaves the scheme's port
    if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return std::stoul(std::string(digits)) <= 65535;
}

bool is_ipv6(std::string_view inside) {
    inside = inside.substr(0, inside.find('%'));  // a zone ("%25eth0") is the library's to read
    in6_addr address{};
    return inet_pton(AF_INET6, std::string(inside).c_str(), &address) == 1;
}

}  // namespace

bool is_usable_http_address(std::string_view url) {
    if (url.empty() || std::any_of(url.begin(), url.end(), [](char c) { return c == ' ' || is_control(c); }))
        return false;
    std::string_view rest;
    for (std::string_view scheme : {"http://", "https://"})
        if (text::starts_with_ci(url, scheme)) rest = url.substr(scheme.size());
    if (rest.empty()) return false;
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos || !is_ipv6(authority.substr(1, close - 1))) return false;
        const std::string_view after = authority.substr(close + 1);
        return after.empty() || (after.starts_with(':') && is_port(after.substr(1)));
    }
    const auto colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return false;
    return colon == std::string_view::npos || is_port(authority.substr(colon + 1));
}

bool is_sendable_key(std::string_view key) { return std::none_of(key.begin(), key.end(), is_control); }

ProviderResult<void> check_provider_request(std::string_view label, std::string_view base_url, std::string_view url,
                                            std::string_view key) {
    const std::string name(label);
    if (!is_sendable_key(key))
        return std::unexpected(ProviderError(Error(
            "The API key for " + name +
            " contains a control character, so it cannot be sent. Enter the key again in Settings, under API key.")));
    if (is_usable_http_address(url)) return {};
    if (text::trim(base_url).empty())
        return std::unexpected(ProviderError(
            Error("No address is set for " + name + ". Enter the provider's base URL in Settings.")));
    return std::unexpected(ProviderError(Error("The address set for " + name + ", \"" +
                                               hide_address_secrets(base_url) +
                                               "\", is not an http or https address. Correct the provider's base "
                                               "URL in Settings.")));
}

void add_key_header(std::vector<std::pair<std::string, std::string>>& headers, std::string_view name,
                    std::string_view prefix, std::string_view key) {
    if (key.empty()) return;
    headers.emplace_back(std::string(name), std::string(prefix) + std::string(key));
}

}  // namespace brind::llm
