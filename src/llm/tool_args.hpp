#pragma once
// Two small rules the provider clients share: reading the arguments text of a tool call,
// which models send empty, padded or broken, and reducing a provider's usage object to the
// system's token counts.

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brind::llm {

// Token counts of one model reply; all 0 when nothing was reported.
struct TokenUsage {
    std::uint64_t input = 0;   // input tokens not served from a prompt cache
    std::uint64_t output = 0;  // output tokens (reasoning included when the provider counts it there)
    std::uint64_t cached = 0;  // input tokens read from a prompt cache plus tokens written to it

    friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// The member of the note object that stands in for arguments that are not JSON.
inline constexpr std::string_view k_arguments_not_json = "__arguments_not_json";

// The JSON value of a tool call's arguments. Blank text gives {}; valid JSON of any kind is
// returned as it is; anything else gives {"__arguments_not_json": "{parser error}; the
// arguments were {n} characters"} (the text itself is not kept). Never fails.
nlohmann::json parse_tool_arguments(std::string_view arguments);

// The counts of a provider's usage object, whichever naming it uses (OpenAI-style prompt
// totals with cached details, cache hits beside the prompt total, or input that excludes
// cache reads and writes). Members that are not non-negative whole numbers count as 0, and a
// value that is not an object gives all zeros. Never fails.
TokenUsage parse_token_usage(const nlohmann::json& usage);

// a + b, or the largest count when that does not fit: counts add up without wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace brind::llm
