#pragma once
// When several helpers start together the page shows them as one group; this builds the
// event that announces it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/events/agent_event.hpp"
#include "llm/chat_client.hpp"

namespace brind::agent {

// The `swarm` event for the member calls, or nothing when there are fewer than `minimum`.
std::optional<AgentEvent> subagent_descriptions(std::string_view session_id, std::span<const llm::ToolCall> members,
                                                std::uint32_t limit,
                                                const std::vector<std::vector<std::string>>& files,
                                                std::size_t minimum);

}  // namespace brind::agent
