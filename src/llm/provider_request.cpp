#include "llm/provider_request.hpp"

#include <algorithm>

#include "platform/text.hpp"
#include "platform/url.hpp"

namespace brind::llm {
namespace {

bool is_control(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// A blank of any kind (U+00A0 and U+3000 too, which the URL parser would quietly encode),
// or an ASCII control character.
bool has_blank_or_control(std::string_view address) {
    for (std::size_t pos = 0; pos < address.size();) {
        const text::DecodedChar c = text::decode_char(address, pos);
        if (text::is_unicode_space(c.value) || (c.len == 1 && is_control(address[pos]))) return true;
        pos += c.len;
    }
    return false;
}

}  // namespace

Result<void> check_http_address(std::string_view address) {
    if (address.empty()) return fail("no address");
    if (has_blank_or_control(address)) return fail("a blank or control character");
    auto parsed = url::parse(address);
    if (!parsed) return fail(parsed.error().message());
    const std::string_view scheme = parsed->scheme();
    if (scheme != "http" && scheme != "https") return fail("not an http or https address");
    // The URL parser forgives a missing or extra "/" after the scheme; the HTTP layer does not.
    const std::string_view after_scheme = address.substr(scheme.size());
    if (!after_scheme.starts_with("://") || after_scheme.substr(3).starts_with('/') ||
        after_scheme.substr(3).starts_with('\\') || parsed->hostname().empty())
        return fail("no host");
    return {};
}

bool is_sendable_key(std::string_view key) { return std::none_of(key.begin(), key.end(), is_control); }

ProviderResult<void> check_provider_request(std::string_view label, std::string_view base_url, std::string_view url,
                                            std::string_view key) {
    const std::string name(label);
    if (!is_sendable_key(key))
        return std::unexpected(ProviderError(Error(
            "The API key for " + name +
            " contains a control character, so it cannot be sent. Enter the key again in Settings, under API key.")));
    if (check_http_address(url)) return {};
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
