#pragma once
// Reasoning effort: the free effort text of settings, routes and runs read as one of eight
// level names, ordered, narrowed to the four values most providers accept, and turned into
// the value an OpenAI reasoning model takes. All functions are pure and never fail; every
// returned text is static.

#include <cstdint>
#include <string_view>

namespace brind::llm {

// One of "none", "light", "low", "medium", "high", "xhigh", "max", "ultra". The text is
// trimmed and ASCII-lower-cased; "minimal" and "fast" read as "low"; anything unlisted,
// the empty text included, is "max" (the strongest ordinary level, not a middle default).
std::string_view parse_effort_level(std::string_view effort);

// Rank of the parsed level for comparisons: none -1, light and low 0, medium 1, high 2,
// xhigh 3, max 4, ultra 5.
std::int8_t effort_rank(std::string_view effort);

// One of "low", "medium", "high", "max": none and light become low, xhigh becomes high,
// ultra becomes max.
std::string_view clamp_effort_level(std::string_view effort);

// One of "none", "minimal", "low", "medium", "high", "xhigh", chosen by the gpt version
// read from the part of `model` after its last "/".
std::string_view openai_effort_for_model(std::string_view model, std::string_view effort);

// The value the Responses client sends: the OpenAI value for gpt models (trimmed,
// lower-cased id starting "gpt"), else the clamped level with "max" lowered to "high".
std::string_view responses_effort(std::string_view model, std::string_view effort);

// The value the chat-completions client sends: the OpenAI value for provider "openai"
// (any case); for the gateway, "xhigh" when asked and the model takes it, "none" when
// asked; everything else the clamped level.
std::string_view chat_completions_effort(std::string_view provider, std::string_view model,
                                         std::string_view effort);

}  // namespace brind::llm
