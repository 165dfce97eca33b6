#pragma once
// Two small model decisions the model call makes: whether a model's reply speed is worth
// showing, and how a call's prompt tokens split between system prompt, tool definitions and
// conversation for the context meter.

#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "llm/chat_message.hpp"

namespace brind::agent {

bool measures_model_speed(std::string_view model);

struct ContextBreakdown {
    std::uint64_t system = 0;
    std::uint64_t tools = 0;
    std::uint64_t messages = 0;
    bool operator==(const ContextBreakdown&) const = default;
};

// Estimates at 3.5 characters a token and 1,500 tokens a picture; when `prompt_tokens` is
// not 0 the estimates are scaled so the three add up to it.
ContextBreakdown estimate_context_breakdown(std::span<const llm::ChatMessage> history, const nlohmann::json& tools,
                                            std::uint64_t prompt_tokens);

}  // namespace brind::agent
