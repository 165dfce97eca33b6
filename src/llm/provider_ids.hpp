#pragma once
// What hangs off a provider id besides its key: the label shown to the user, the default
// API base address and default model, and the model-id helpers several clients share (the
// Claude version reader and the extra-high effort test). The id tables, presets and key
// look-up live in state/providers.hpp. All functions are pure.

#include "state/providers.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brind::llm {

// The address and model used when a provider names none of its own.
using state::k_general_base_url;
using state::k_general_default_model;

// The gateway's second host, serving the same path, tried when the first fails.
inline constexpr std::string_view k_gateway_alternate_base_url =
    "https://gateway-eu.brindlemarsh.app/functions/v1/llm-proxy";
std::string gateway_alternate_base_url();
// Points the gateway's two addresses elsewhere (nullopt restores the built-in one).
void set_gateway_addresses_for_tests(std::optional<std::string> primary, std::optional<std::string> alternate);

// The label for messages: id trimmed, ASCII-lower-cased, "opencodego" read as
// "opencode-go"; "Custom provider" for "custom-" ids, a preset's label, else "The provider".
std::string_view get_provider_display_name(std::string_view provider);

// The provider's default base address (no trailing "/"): id trimmed, exact case,
// "opencodego" read as "opencode-go"; unknown and "custom-" ids get the general default.
std::string_view provider_base_url(std::string_view provider);

// The provider's default model, with the id read as by provider_base_url.
std::string_view default_model_for_provider(std::string_view provider);

// The model id to send to the provider. Every provider, the gateway included, takes the id
// as chosen.
std::string resolve_request_model_id(std::string_view provider, std::string_view model);

// (major, minor) of a version run: ASCII digits at the start of `text` are the major (none
// when empty or above 32 bits); one character after them is skipped as a separator and
// the digits behind it are the minor, which is 0 when missing, above 32 bits or 100 or more
// (so a date stamp is not read as a minor).
std::optional<std::pair<std::uint32_t, std::uint32_t>> read_major_minor(std::string_view text);

// The version after the first "opus-", else "sonnet-", else "haiku-" (any case).
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_claude_version(std::string_view model);

// Older model ids put the family before a date stamp ("claude-3-7-sonnet-20250219"), so the
// number parse_claude_version reads there is a date. No Claude major comes near this.
inline constexpr std::uint32_t k_largest_claude_major = 99;

// parse_claude_version, with a date stamp read as no version at all: what the rules that
// pick request features by model generation go by.
std::optional<std::pair<std::uint32_t, std::uint32_t>> claude_model_version(std::string_view model);

// Whether the model takes the "xhigh" effort level: "fable" or "mythos" models, Claude
// version 5 and above, and Opus from 4.7 (a date stamp is no version).
bool supports_xhigh_effort(std::string_view model);

}  // namespace brind::llm
