#include "agent/step/model_routing.hpp"

#include "platform/text.hpp"
#include "state/model_tables.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace brind::agent {
namespace {

constexpr double k_chars_per_token = 3.5;
constexpr double k_tokens_per_picture = 1500.0;
constexpr double k_speed_worth_showing = 100.0;

std::uint64_t to_count(double v) {
    if (!(v > 0)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

}  // namespace

bool measures_model_speed(std::string_view model) {
    const std::string_view id = text::trim(model);
    if (id == "claude-haiku-5-5-house") return true;
    if (auto hs = state::house_settings_for(id); hs && hs->pace) return hs->pace->second > k_speed_worth_showing;
    if (id == "gpt-6.1-terra-house") return false;
    const auto pace = state::alias_pace_for(id);
    return pace && *pace > k_speed_worth_showing;
}

ContextBreakdown estimate_context_breakdown(std::span<const llm::ChatMessage> history, const nlohmann::json& tools,
                                            std::uint64_t prompt_tokens) {
    std::uint64_t system_chars = 0;
    std::uint64_t message_chars = 0;
    std::uint64_t pictures = 0;
    for (const auto& m : history) {
        std::uint64_t c = text::char_count(m.content);
        if (m.tool_calls) c += text::char_count(m.tool_calls->dump());
        if (m.role == "system") {
            system_chars += c;
        } else {
            message_chars += c;
            if (m.images) pictures += m.images->size();
        }
    }
    const bool no_tools = tools.is_null() || (tools.is_array() && tools.empty());
    const std::uint64_t tool_chars = no_tools ? 0 : text::char_count(tools.dump());

    const double system_est = std::ceil(static_cast<double>(system_chars) / k_chars_per_token);
    const double tools_est = std::ceil(static_cast<double>(tool_chars) / k_chars_per_token);
    const double messages_est =
        std::ceil(static_cast<double>(message_chars) / k_chars_per_token) + k_tokens_per_picture * static_cast<double>(pictures);
    if (prompt_tokens == 0) return {to_count(system_est), to_count(tools_est), to_count(messages_est)};

    const double total = system_est + tools_est + messages_est;
    if (!(total > 0)) return {0, 0, prompt_tokens};
    const double p = static_cast<double>(prompt_tokens);
    const std::uint64_t system = std::min(to_count(std::round(system_est / total * p)), prompt_tokens);
    const std::uint64_t tools_n = std::min(to_count(std::round(tools_est / total * p)), prompt_tokens - system);
    return {system, tools_n, prompt_tokens - system - tools_n};
}

}  // namespace brind::agent
