// Which token a streamable HTTP connector is opened with.

#include "mcp/transport.hpp"

#include "platform/clock.hpp"

namespace brind::mcp {

McpError McpError::needs_sign_in_error() {
    McpError error{Error(std::string(k_needs_sign_in_text))};
    error.needs_sign_in_ = true;
    return error;
}

bool is_safe_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

HttpEndpoint http_endpoint_for(const Connector& connector, const SignInSeam& sign_in) {
    HttpEndpoint endpoint;
    endpoint.url = connector.url;
    if (connector.auth == "oauth") {
        endpoint.oauth_connector_id = connector.id;
        endpoint.refresh = sign_in.refresh;
        auto record = sign_in.load ? sign_in.load(connector.id) : std::nullopt;
        if (!record) return endpoint;
        const std::uint64_t now = runtime::clock().wall_ms() / 1000;
        if (record->expires_at && *record->expires_at <= now + 120 && record->refresh_token) {
            if (sign_in.refresh) {
                if (auto fresh = sign_in.refresh(connector.id)) endpoint.bearer = *fresh;
            }
            return endpoint;
        }
        endpoint.bearer = record->access_token;
        return endpoint;
    }
    if (connector.secret_header) endpoint.bearer = read_connector_secret(connector.id, *connector.secret_header);
    return endpoint;
}

}  // namespace brind::mcp
