#include "agent/step/reminders.hpp"

#include "agent/prompt/message_notes.hpp"
#include "agent/step/loop_utilities.hpp"
#include "agent/step/model_step.hpp"
#include "agent/step/run_work_record.hpp"
#include "agent/run/run_setup.hpp"

namespace brind::agent {

namespace {

void append_to_last_result(std::vector<llm::ChatMessage>& history, std::string_view reminder) {
    if (history.empty() || history.back().role != "tool") return;
    history.back().content += "\n\n";
    history.back().content += reminder;
}

}  // namespace

void append_language_reminder(std::string_view language_note, std::vector<llm::ChatMessage>& history,
                              const llm::ModelReply& reply, std::uint32_t step_number) {
    if (language_note == k_cjk_language_note) return;
    if (mostly_cjk_text(reply.text) || mostly_cjk_text(reply.reasoning))
        append_to_last_result(history, k_language_switched_reminder);
    else if (step_number % k_language_reminder_every == 0)
        append_to_last_result(history, k_language_periodic_reminder);
}

void enforce_skill_before_visual_work(const StepContext& ctx, std::vector<llm::ChatMessage>& history,
                                      RunWorkRecord& record) {
    if (record.skill_gate_used || !ctx.run_client) return;
    if (ctx.run_client->route().model != k_skill_first_model || !is_visual_request(ctx.prompt)) return;
    if (record.tool_names.contains("use_skill") || !used_real_tool(record)) return;
    record.skill_gate_used = true;
    append_to_last_result(history, k_skill_reminder);
}

}  // namespace brind::agent
