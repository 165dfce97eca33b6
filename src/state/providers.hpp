#pragma once
// Provider identities: which provider ids the program knows, where each one's API key may
// be found (credential store, environment, saved custom providers), the built-in tables of
// preset OpenAI-compatible providers and of the gateway's house models, and the small
// text rules for effort, approval and permission names.

#include "platform/result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brind::state {

// The provider id of the product's own model gateway.
inline constexpr std::string_view k_gateway_provider = "brindlemarsh";
// The gateway's default model.
inline constexpr std::string_view k_gateway_default_model = "gpt-6-astra";

// One preset OpenAI-compatible provider. Host names are configuration.
struct ProviderPreset {
    std::string_view id;
    std::string_view label;
    std::string_view base_url;
    std::string_view default_model;
    std::string_view key_env;
};

// The 14 presets in table order.
std::span<const ProviderPreset> provider_presets();
// The first preset whose id equals `id` byte for byte, or nullptr.
const ProviderPreset* find_provider_preset(std::string_view id);

// One of the gateway's house models. When `fixed_weight` is set, `a` is a fixed usage
// multiple; otherwise `a`, `b`, `c` are the input, output and cache-read prices per
// million tokens.
struct HouseModel {
    bool fixed_weight;
    double a;
    double b;
    double c;
    std::string_view id;
    std::string_view label;
    std::string_view company;
    std::string_view backing_model;
};

// The 50 rows; row 0 is the gateway's default model.
std::span<const HouseModel> house_models();
// The first row whose id equals `id` byte for byte, or nullptr.
const HouseModel* find_house_model(std::string_view id);

// True for "openai", "gemini", "deepseek", "anthropic", "openrouter", "commandcode",
// "opencodego", any "custom-" id and the preset ids; the id is trimmed first, compared in
// exact case. False for everything else, the gateway, "ollama" and "opencode" included.
bool is_known_provider(std::string_view id);

// The environment variable that may hold the provider's key (id trimmed, exact case; only
// the spelling "opencodego" maps to OPENCODE_GO_API_KEY), or none.
std::optional<std::string_view> get_provider_key_env_name(std::string_view id);

// The trimmed value of that variable; unset, not UTF-8 or blank counts as none.
std::optional<std::string> read_provider_key_env(std::string_view id);

// The provider's key: the credential-store secret when present and not blank (trimmed),
// else the environment variable, else "" for a saved custom provider, else none.
// A credential store that fails is an error here, so a caller can tell "no key" from
// "could not look".
Result<std::optional<std::string>> lookup_provider_key(std::string_view id);

// The same look-up for callers that only want a key: a failing store counts as no secret
// and the search goes on with the environment and the custom providers.
std::optional<std::string> resolve_provider_key(std::string_view id);

// Effort names: trimmed, ASCII-lower-cased; "none", "low" ("minimal", "fast"), "medium",
// "high", "xhigh", "ultra", "light"; anything else gives "max".
std::string parse_effort_level(std::string_view text);

// Approval levels: "full" ("full-access", "yolo"), "auto" ("approve-for-me"), else "ask".
std::string normalize_approval_level(std::string_view text);

// Permission scopes: empty gives "full"; "sandbox", "project", "workspace" (any case) give
// "workspace"; anything else "full".
std::string normalize_permission(std::string_view text);

}  // namespace brind::state
