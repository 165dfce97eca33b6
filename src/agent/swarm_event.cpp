#include "agent/swarm_event.hpp"

namespace brind::agent {

// FIXME: the swarm-event work replaces this placeholder.
std::optional<AgentEvent> subagent_descriptions(std::string_view, std::span<const llm::ToolCall>, std::uint32_t,
                                                const std::vector<std::vector<std::string>>&, std::size_t) {
    return std::nullopt;
}

}  // namespace brind::agent
