#include "agent/run/agent_mode.hpp"

#include "platform/text.hpp"

#include <array>
#include <utility>

namespace brind::agent {

namespace {

constexpr std::array<std::pair<AgentMode, std::string_view>, 10> k_mode_names{{
    {AgentMode::auto_, "default"},
    {AgentMode::focused_edit, "focused_edit"},
    {AgentMode::plan, "plan"},
    {AgentMode::ask, "ask"},
    {AgentMode::build, "build"},
    {AgentMode::ultra, "ultra"},
    {AgentMode::fast, "fast"},
    {AgentMode::agentic, "agentic"},
    {AgentMode::motion, "motion"},
    {AgentMode::chat, "chat"},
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
        if (m != AgentMode::auto_ && word == name) return m;
    return AgentMode::auto_;
}

TurnSide turn_side(AgentMode mode) {
    return mode == AgentMode::chat ? TurnSide::chat : TurnSide::code;
}

}  // namespace brind::agent
