#include "llm/provider_ids.hpp"

#include "platform/text.hpp"
#include "state/providers.hpp"

#include <array>
#include <limits>
#include <mutex>

namespace brind::llm {

namespace {

using text::leading_number;

}  // namespace

std::string_view get_provider_display_name(std::string_view provider) {
    std::string lowered = text::ascii_lower(text::trim(provider));
    if (const auto* p = state::find_provider(lowered)) return p->label;
    if (lowered.starts_with(state::k_custom_provider_prefix)) return "Custom provider";
    return "The provider";
}

namespace {
struct GatewayOverride {
    std::mutex mutex;
    std::optional<std::string> primary;
    std::optional<std::string> alternate;
};
GatewayOverride& gateway_override() {
    static auto* g = new GatewayOverride;
    return *g;
}
}  // namespace

void set_gateway_addresses_for_tests(std::optional<std::string> primary, std::optional<std::string> alternate) {
    auto& g = gateway_override();
    std::lock_guard lock(g.mutex);
    g.primary = std::move(primary);
    g.alternate = std::move(alternate);
}

std::string gateway_alternate_base_url() {
    auto& g = gateway_override();
    std::lock_guard lock(g.mutex);
    return g.alternate ? *g.alternate : std::string(k_gateway_alternate_base_url);
}

std::string_view provider_base_url(std::string_view provider) {
    std::string_view id = text::trim(provider);
    if (id == state::k_gateway_provider) {
        auto& g = gateway_override();
        std::lock_guard lock(g.mutex);
        if (g.primary) return *g.primary;  // stable until the next override, which only tests make
    }
    if (const auto* p = state::find_provider(id)) return p->base_url;
    return k_general_base_url;
}

std::string_view default_model_for_provider(std::string_view provider) {
    if (const auto* p = state::find_provider(text::trim(provider))) return p->default_model;
    return k_general_default_model;
}

std::string resolve_request_model_id(std::string_view /*provider*/, std::string_view model) {
    return std::string(model);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> read_major_minor(std::string_view text) {
    auto [major, major_len] = leading_number(text);
    if (!major) return std::nullopt;
    std::string_view rest = text.substr(major_len);
    std::uint32_t minor = 0;
    if (!rest.empty()) {
        rest.remove_prefix(text::decode_char(rest, 0).len);
        auto [m, m_len] = leading_number(rest);
        if (m && *m < 100) minor = *m;
    }
    return std::pair{*major, minor};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_claude_version(
    std::string_view model) {
    std::string id = text::ascii_lower(model);
    for (std::string_view marker : {"opus-", "sonnet-", "haiku-"}) {
        auto at = id.find(marker);
        if (at == std::string::npos) continue;
        return read_major_minor(std::string_view(id).substr(at + marker.size()));
    }
    return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> claude_model_version(std::string_view model) {
    auto version = parse_claude_version(model);
    if (version && version->first > k_largest_claude_major) return std::nullopt;
    return version;
}

bool supports_xhigh_effort(std::string_view model) {
    std::string id = text::ascii_lower(model);
    if (id.find("fable") != std::string::npos || id.find("mythos") != std::string::npos)
        return true;
    auto version = claude_model_version(id);
    if (!version) return false;
    auto [major, minor] = *version;
    if (major > 4) return true;
    if (major == 4) return minor > 6 && id.find("opus-") != std::string::npos;
    return false;
}

}  // namespace brind::llm
