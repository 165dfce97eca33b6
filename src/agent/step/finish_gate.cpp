// The path of a step that holds `done`: the calls run one at a time in the model's order, and
// the `done` call goes through a chain of checks of what was really done before the run may
// finish. The first check that objects sends the model back to work with the reason as the
// result of its `done` call; otherwise the run finishes with the summary and the checks'
// notes.

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/step/disk_check.hpp"
#include "agent/step/film_checks.hpp"
#include "agent/step/finish_checks.hpp"
#include "agent/step/finish_gate_checks.hpp"
#include "agent/step/loop_utilities.hpp"
#include "agent/step/step_phase.hpp"
#include "agent/step/tool_events.hpp"
#include "agent/step/tool_filters.hpp"
#include "agent/step/tool_result_history.hpp"
#include "platform/http.hpp"
#include "platform/text.hpp"

namespace brind::agent {

namespace {

constexpr std::string_view k_finished_content = R"({"ok":true,"summary":"Finished"})";

// The gate's verdict on one done call: sent back, or finished with this summary.
struct GateVerdict {
    std::optional<GateNudge> nudge;
    bool restores_effort = true;  // the plan and film checks leave the effort where it is
    std::string summary;
};

using llm::cancelled_error;

// The first three checks read only the record: a nudge, or a note kept for the summary. Each
// runs only when the ones before it did not object, since each counts its own nudges.
std::optional<GateNudge> record_checks(PhaseState& state, std::string& notes) {
    RunWorkRecord& record = state.record;
    const auto take = [&](const CheckOutcome& outcome, std::string_view label) -> std::optional<GateNudge> {
        if (outcome.kind == CheckOutcome::Kind::nudge) return GateNudge{std::string(label), outcome.text};
        if (outcome.kind == CheckOutcome::Kind::note) notes += outcome.text;
        return std::nullopt;
    };
    if (auto nudge = take(plan_not_done_check(record), "Finishing the plan first")) return nudge;
    if (auto nudge = take(film_score_check(record), "Scoring the film first")) return nudge;
    return take(motion_kit_check(record, state.context.prompt), "Building the film from the template");
}

// The project check a changed source file calls for, made by the loop; its result stays out
// of the history.
GateAnswer project_check_on_done(PhaseState& state) {
    const StepContext& ctx = state.context;
    RunWorkRecord& record = state.record;
    if (!record.source_changed_unchecked || !ctx.tool_env ||
        is_state_changing_tool(ctx.mode, "write_file", state.services.tools.connectors) ||
        record.project_checks >= k_gate_repeat_limit)
        return std::nullopt;
    ++record.project_checks;
    const llm::ToolCall call{"call_bm_check_" + std::to_string(record.project_checks), "check_project",
                             nlohmann::json::object()};
    emit_tool_call_event(ctx, call);
    note_tool_call_started(record, call.name);
    auto outcome = run_tool_call_unless_stopped(SubagentAllowance{}, ctx, call, state.services.tools);
    if (!outcome) return std::unexpected(outcome.error());
    // A check that ends within the grace after a stop was most likely cut short by it.
    if (ctx.stopped()) return std::unexpected(cancelled_error());
    note_tool_call_finished(record, call.name, call.arguments, outcome->ok);
    emit_tool_result_event(ctx, call, *outcome);
    if (!result_says_not_passed(outcome->content)) return std::nullopt;
    return GateNudge{"Fixing what the check found",
                     "Not finished yet: the project check that runs on done found errors, so the run continues.  "
                     "        Fix exactly these, then call done again.\n" +
                         outcome->content};
}

// Checks 1 to 4 at the top level, then the summary, then checks 6 to 9.
llm::ProviderResult<GateVerdict> run_finish_gate(const llm::ToolCall& done, PhaseState& state) {
    GateVerdict verdict;
    if (!state.top_level) {
        verdict.summary = done_summary(done.arguments);
        return verdict;
    }
    std::string notes;
    if (auto nudge = record_checks(state, notes)) {
        verdict.nudge = std::move(nudge);
        verdict.restores_effort = false;
        return verdict;
    }
    if (auto nudge = TRY(project_check_on_done(state))) {
        verdict.nudge = std::move(nudge);
        return verdict;
    }
    std::string summary = done_summary(done.arguments) + notes;

    const CheckOutcome disk = final_disk_check(state.context, state.record, summary);
    if (disk.kind == CheckOutcome::Kind::nudge) {
        verdict.nudge = GateNudge{"Fixing files that were not saved", disk.text};
        return verdict;
    }
    if (disk.kind == CheckOutcome::Kind::note) summary += disk.text;
    if (auto nudge = TRY(page_check_on_done(state, summary))) {
        verdict.nudge = std::move(nudge);
        return verdict;
    }
    if (auto nudge = look_check_on_done(state)) {
        verdict.nudge = std::move(nudge);
        return verdict;
    }
    if (auto nudge = TRY(verify_before_done(state, summary))) {
        verdict.nudge = std::move(nudge);
        return verdict;
    }
    verdict.summary = std::move(summary);
    return verdict;
}

// The done call's result is the nudge; the calls after it are dropped.
ToolPhaseResult send_back(PhaseState& state, const llm::ToolCall& done, const GateVerdict& verdict,
                          std::span<const llm::ToolCall> ran) {
    state.record.call_failed = true;
    if (verdict.restores_effort && state.context.run_client) restore_run_effort(*state.context.run_client);
    const tools::ToolOutcome outcome = format_tool_error_text(verdict.nudge->label, verdict.nudge->text);
    emit_tool_result_event(state.context, done, outcome);
    state.history.push_back(tool_result_message(done.id, done.name, verdict.nudge->text));
    finish_step_messages(state, ran);
    return ToolPhaseResult{};
}

ToolPhaseResult finish(PhaseState& state, const llm::ToolCall& done, std::string summary) {
    tools::ToolOutcome outcome;
    outcome.summary = "Finished";
    outcome.content = std::string(k_finished_content);
    outcome.ok = true;
    emit_tool_result_event(state.context, done, outcome);
    ToolPhaseResult result;
    result.goes_on = false;
    result.final.summary = std::move(summary);
    return result;
}

}  // namespace

llm::ProviderResult<ToolPhaseResult> run_finish_gate_step(std::span<const llm::ToolCall> calls, PhaseState& state) {
    const StepContext& ctx = state.context;
    const SubagentAllowance allowance{state.top_level, 30};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const llm::ToolCall& call = calls[i];
        if (ctx.stopped()) return std::unexpected(cancelled_error());
        const std::string name(text::trim(call.name));
        emit_tool_call_event(ctx, call);
        note_tool_call_started(state.record, name);
        if (name == "done" && ctx.mode != AgentMode::chat) {
            GateVerdict verdict = TRY(run_finish_gate(call, state));
            if (verdict.nudge) return send_back(state, call, verdict, calls.first(i + 1));
            return finish(state, call, std::move(verdict.summary));
        }
        tools::ToolOutcome outcome = TRY(run_tool_call_unless_stopped(allowance, ctx, call, state.services.tools));
        handle_call_result(state, call, outcome);
    }
    finish_step_messages(state, calls);
    return ToolPhaseResult{};
}

}  // namespace brind::agent
