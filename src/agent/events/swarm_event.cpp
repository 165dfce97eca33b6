#include "agent/events/swarm_event.hpp"

#include <nlohmann/json.hpp>

namespace brind::agent {

namespace {

constexpr std::string_view k_default_brief = "Subagent";

std::string brief_of(const llm::ToolCall& call) {
    if (call.arguments.is_object()) {
        auto it = call.arguments.find("description");
        if (it != call.arguments.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(k_default_brief);
}

}  // namespace

std::optional<AgentEvent> subagent_descriptions(std::string_view session_id, std::span<const llm::ToolCall> members,
                                                std::uint32_t limit,
                                                const std::vector<std::vector<std::string>>& files,
                                                std::size_t minimum) {
    // The group's id is made from its first member, so an empty group has none to announce.
    if (members.empty() || members.size() < minimum) return std::nullopt;
    AgentEvent::Swarm swarm;
    swarm.id = "swarm-" + members.front().id;
    swarm.total = static_cast<std::uint32_t>(members.size());
    swarm.limit = limit;
    for (const auto& call : members) {
        swarm.members.push_back(call.id);
        swarm.briefs.push_back(brief_of(call));
    }
    swarm.files = files;
    return AgentEvent{std::string(session_id), std::move(swarm)};
}

}  // namespace brind::agent
