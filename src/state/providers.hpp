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
// The gateway's free rotation: the house model a user picks, and the provider that serves it.
inline constexpr std::string_view k_fusion_model = "brindlemarsh-fusion";
inline constexpr std::string_view k_fusion_provider = "fusion";
// Saved custom providers have ids with this prefix.
inline constexpr std::string_view k_custom_provider_prefix = "custom-";

// The address and model used when a provider names none of its own.
inline constexpr std::string_view k_general_base_url = "https://api.openai.com/v1";
inline constexpr std::string_view k_general_default_model = "gpt-5.4-mini";

// Which API a provider's models are reached through.
enum class WireKind {
    chat_completions,
    anthropic,
    gemini,
    fusion,       // the gateway's rotation over several routes
    opencode,     // the model id picks Anthropic, Responses or chat completions
    commandcode,  // Claude models through Anthropic, the rest chat completions
};

// Who may look a provider up under which spelling when it comes to keys and listings.
enum class Listing {
    hidden,   // not offered as a provider of its own
    exact,    // listed; the id must match exactly
    trimmed,  // listed; the id is trimmed before it is compared
};

// Everything the program knows of one provider. Host names are configuration; only the path
// parts are fixed by the providers' APIs.
struct ProviderDescriptor {
    std::string_view id;             // the canonical spelling
    std::string_view label;
    std::string_view base_url;       // no trailing "/"
    std::string_view default_model;
    std::string_view key_env;        // the environment variable of its key; empty for none
    WireKind wire = WireKind::chat_completions;
    // The spelling keys, settings and listings use when it differs from `id`.
    std::string_view key_id = {};
    // Whether a model choice on it needs a key of the user's own (is_known_provider).
    bool needs_own_key = false;
    Listing listing = Listing::hidden;
    bool preset = false;             // one of the OpenAI-compatible presets offered to the user
    bool session_header = false;     // sends the run's session id in "x-opencode-session"
    bool unthrottled_flash = false;  // serves the flash model at full speed, so its output is paced

    std::string_view key_spelling() const { return key_id.empty() ? id : key_id; }
};

// Every built-in provider, presets included.
std::span<const ProviderDescriptor> provider_descriptors();
// The row whose id, or alternative spelling, equals `id` byte for byte, or nullptr.
const ProviderDescriptor* find_provider(std::string_view id);
// The row whose key spelling equals `id` byte for byte, or nullptr.
const ProviderDescriptor* find_provider_by_key_id(std::string_view id);

// The 14 presets in table order.
std::span<const ProviderDescriptor> provider_presets();
// The first preset whose id equals `id` byte for byte, or nullptr.
const ProviderDescriptor* find_provider_preset(std::string_view id);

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
