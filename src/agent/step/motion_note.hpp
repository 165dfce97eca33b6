#pragma once
// A film request outside the Motion mode: once the model has started real work, it is told
// once per turn to build the film with the motion-video kit instead of by hand.

#include <vector>

#include "llm/chat_message.hpp"

namespace brind::agent {

struct StepContext;

// After a tool batch that goes on: appends a blank line and the kit instruction to the last
// history message when that is a tool result, the mode is not Motion, the prompt asks for a
// motion video and the turn has used a tool beyond the bookkeeping ones. At most once per
// turn; nothing without the run's work record.
void add_motion_video_note(const StepContext& ctx, std::vector<llm::ChatMessage>& history);

}  // namespace brind::agent
