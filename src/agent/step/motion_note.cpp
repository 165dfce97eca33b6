#include "agent/step/motion_note.hpp"

#include "agent/step/film_checks.hpp"
#include "agent/step/loop_utilities.hpp"
#include "agent/step/model_step.hpp"
#include "agent/step/run_work_record.hpp"

namespace brind::agent {

void add_motion_video_note(const StepContext& ctx, std::vector<llm::ChatMessage>& history) {
    RunWorkRecord* record = ctx.work_record.get();
    if (!record || record->motion_note_given) return;
    if (ctx.mode == AgentMode::motion || !is_motion_video_request(ctx.prompt)) return;
    if (!used_real_tool(*record)) return;
    if (history.empty() || !is_tool_role(history.back().role)) return;
    history.back().content += "\n\n";
    history.back().content += k_motion_kit_instruction;
    record->motion_note_given = true;
}

}  // namespace brind::agent
