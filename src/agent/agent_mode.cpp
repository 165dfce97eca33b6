#include "agent/agent_mode.hpp"

#include "platform/text.hpp"

#include <array>
#include <utility>

namespace brind::agent {

namespace {

constexpr std::array<std::pair<AgentMode, std::string_view>, 10> k_mode_names{{
    {AgentMode::Auto, "default"},
    {AgentMode::FocusedEdit, "focused_edit"},
    {AgentMode::Plan, "plan"},
    {AgentMode::Ask, "ask"},
    {AgentMode::Build, "build"},
    {AgentMode::Ultra, "ultra"},
    {AgentMode::Fast, "fast"},
    {AgentMode::Agentic, "agentic"},
    {AgentMode::Motion, "motion"},
    {AgentMode::Chat, "chat"},
}};

}  // namespace

std::string_view agent_mode_name(AgentMode mode) {
    for (const auto& [m, name] : k_mode_names)
        if (m == mode) return name;
    return "default";
}

AgentMode parse_agent_mode(std::string_view profile) {
    const std::string word = text::ascii_lower(text::trim(profile));
    // Auto has no profile word: "default" falls through to Auto with every other unknown text.
    for (const auto& [m, name] : k_mode_names)
        if (m != AgentMode::Auto && word == name) return m;
    return AgentMode::Auto;
}

TurnSide turn_side(AgentMode mode) {
    return mode == AgentMode::Chat ? TurnSide::Chat : TurnSide::Code;
}

}  // namespace brind::agent
