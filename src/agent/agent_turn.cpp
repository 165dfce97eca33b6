#include "agent/agent_turn.hpp"

namespace brind::agent {

Result<Attachment> read_attachment(const nlohmann::json&) { return fail("attachments cannot be read yet"); }
Result<AgentTurn> read_agent_turn(const nlohmann::json&) { return fail("turns cannot be read yet"); }

}  // namespace brind::agent
