#include "mcp/address_rules.hpp"

#include "platform/url.hpp"

namespace brind::mcp {

bool is_loopback_http_address(std::string_view address) {
    auto parsed = url::parse(address);
    if (!parsed || parsed->scheme() != "http") return false;
    if (!parsed->username().empty() || !parsed->password().empty()) return false;
    const std::string_view host = parsed->hostname();
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

bool may_carry_credentials(std::string_view address) {
    auto parsed = url::parse(address);
    if (!parsed) return false;
    return parsed->scheme() == "https" || is_loopback_http_address(address);
}

}  // namespace brind::mcp
