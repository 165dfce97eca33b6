#include "agent/step/step_loop.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "agent/step/step_outcome.hpp"
#include "agent/run/agent_routines.hpp"
#include "agent/run/run_registry.hpp"
#include "agent/run/run_setup.hpp"
#include "agent/step/run_work_record.hpp"
#include "platform/http.hpp"
#include "platform/text.hpp"

namespace brind::agent {

namespace {

// The chat side offers its own reading tools; models often call them by the code side's
// names or by common names of other agents.
std::string chat_side_tool_name(std::string_view name) {
    const std::string_view n = text::trim(name);
    if (n == "fetch" || n == "webfetch" || n == "read_url" || n == "fetch_url") return "read_page";
    if (n == "list_dir") return "list_folder";
    if (n == "read_file") return "read_document";
    return std::string(n);
}

// Takes one unit of the shared step budget; false when none is left.
bool take_step(std::atomic<std::uint32_t>& budget) {
    std::uint32_t left = budget.load();
    while (left > 0) {
        if (budget.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
}

void take_in_steering(const StepContext& ctx, std::vector<llm::ChatMessage>& history, const RunHooks& hooks) {
    if (!ctx.runs) return;
    for (auto& message : ctx.runs->take_steer_messages(ctx.session_id)) {
        emit_agent_event(*ctx.events, AgentEvent{ctx.session_id, AgentEvent::Steered{message.id, message.prompt}});
        // Files handed in while the turn runs count as the chat's own material from now on.
        if (!message.attachments.empty() && ctx.link_guard) ctx.link_guard->mark_local_material();
        std::vector<Attachment> attachments;
        for (const auto& a : message.attachments)
            if (auto read = read_attachment(a)) attachments.push_back(std::move(*read));
        llm::ChatMessage m;
        m.role = "user";
        m.content = std::move(message.prompt);
        add_attachments(m, attachments, ctx.chat_side, hooks);
        history.push_back(std::move(m));
    }
}

// The plain tool phase while no tool phase is installed: a call that already ran while the
// reply streamed gets its result, every other call the missing-result message, so the model
// sees what happened and the conversation stays well formed.
ToolPhaseResult answer_calls_unrun(std::span<const llm::ToolCall> calls, std::vector<llm::ChatMessage>& history,
                                   const StepResult& step) {
    std::vector<bool> used(step.early_results.size(), false);
    for (const auto& call : calls) {
        const std::string_view name = text::trim(call.name);
        std::optional<std::size_t> early;
        for (std::size_t i = 0; i < step.early_results.size() && !early; ++i)
            if (!used[i] && step.early_results[i].name == name &&
                same_json_value(step.early_results[i].arguments, call.arguments))
                early = i;
        if (!early) {
            std::vector<std::string> ids{call.id};
            fill_missing_tool_results(history, ids);
            continue;
        }
        used[*early] = true;
        llm::ChatMessage result;
        result.role = "tool";
        result.content = step.early_results[*early].outcome.content;
        result.tool_call_id = call.id;
        result.tool_name = std::string(name);
        history.push_back(std::move(result));
    }
    return {};
}

void apply_effort_change(const StepContext& ctx, EffortChange change) {
    if (change == EffortChange::none || !ctx.run_client || !ctx.run_client->effort_step_down) return;
    const std::string route_effort = ctx.run_client->original_route.effort;
    switch (change) {
        case EffortChange::low: ctx.run_client->set_run_effort("low"); break;
        case EffortChange::route: ctx.run_client->set_run_effort(route_effort); break;
        case EffortChange::route_stepped_down: ctx.run_client->set_run_effort(step_down_effort(route_effort)); break;
        case EffortChange::none: break;
    }
}

// What the loop keeps from one step to the next.
struct LoopCounters {
    std::uint32_t steps = 0;
    std::uint32_t cutoffs = 0;  // continuations after a cut-off reply in a row
    std::uint32_t nudges = 0;   // nudges after a reply that did nothing in a row
    ContextMemo memo;
};

// Shortens old tool results once this turn's messages grow past the limit; the last prompt
// size no longer describes the history when something was shortened.
void keep_turn_within_size(const RunHooks& hooks, std::vector<llm::ChatMessage>& history, std::size_t first_of_turn,
                           ContextMemo& memo) {
    if (!hooks.trim_old_tool_results) return;
    std::span<llm::ChatMessage> turn_messages(history.begin() + static_cast<std::ptrdiff_t>(first_of_turn),
                                              history.end());
    if (turn_messages_size(turn_messages) > k_turn_size_limit &&
        hooks.trim_old_tool_results(turn_messages, 8, 1'200, 2))
        memo.valid = false;
}

// The size of the prompt the reply answered, when the reply reports any usage, and the
// history's length it answered.
void remember_prompt_size(ContextMemo& memo, const llm::TokenUsage& usage, std::size_t history_size) {
    memo.valid = usage.input > 0 || usage.output > 0 || usage.cached > 0;
    memo.tokens = usage.input + usage.cached;
    memo.messages = history_size;
}

// Records the step's calls in the history and runs them.
llm::ProviderResult<ToolPhaseResult> run_tool_phase(const StepContext& ctx, std::vector<llm::ChatMessage>& history,
                                                    const RunHooks& hooks, const StepResult& step) {
    const std::vector<llm::ToolCall> calls = step.reply.tool_calls;
    history.push_back(build_tool_call_message(step.reply, calls));
    // What a step changed or saw is judged per step.
    if (ctx.work_record) {
        RunWorkRecord& record = *ctx.work_record;
        record.changed_something = record.used_screen = record.desktop_warning_seen = record.call_failed = false;
    }
    if (!hooks.drive_tools) return answer_calls_unrun(calls, history, step);
    return hooks.drive_tools(calls, ctx, history, step);
}

// For a reply without calls: true when a continuation of a cut-off reply or a nudge after
// one that did nothing was appended, so the turn goes on.
bool carry_on_after_reply(const StepContext& ctx, std::vector<llm::ChatMessage>& history,
                          const llm::ModelReply& reply, bool has_text, LoopCounters& counters) {
    if (reply.incomplete && has_text) return continue_after_cutoff(ctx, history, reply.text, counters.cutoffs);
    return nudge_after_empty_turn(ctx, history, reply, counters.nudges);
}

}  // namespace

std::string plain_attachments_note(std::span<const Attachment> attachments) {
    if (attachments.empty()) return {};
    std::string note = "\n\n[Attached files]\n";
    for (const auto& a : attachments)
        note += "- " + a.name + " (" + a.mime + ", " + attachment_size_text(a.size) + ") at " + a.path +
                " - read it from that path.\n";
    return note;
}

void add_attachments(llm::ChatMessage& message, std::span<const Attachment> attachments, bool chat_side,
                     const RunHooks& hooks) {
    if (attachments.empty()) return;
    auto [note, images] = hooks.attachments
                              ? hooks.attachments(attachments, chat_side)
                              : std::pair{plain_attachments_note(attachments), std::vector<std::string>{}};
    message.content += note;
    if (!images.empty()) message.images = std::move(images);
}

std::size_t turn_messages_size(std::span<const llm::ChatMessage> messages) {
    std::size_t size = 0;
    for (const auto& m : messages) {
        size += text::char_count(m.content);
        if (m.images) size += 6'000 * m.images->size();
    }
    return size;
}

llm::ProviderResult<RunResult> run_step_loop(const StepContext& ctx, std::vector<llm::ChatMessage>& history,
                                             const RunHooks& hooks) {
    // Compaction moves the turn's first message back.
    std::size_t first_of_turn = history.size();
    LoopCounters counters;
    auto budget = ctx.step_budget ? ctx.step_budget : std::make_shared<std::atomic<std::uint32_t>>(ctx.step_limit);

    while (true) {
        if (ctx.stopped()) return fail(std::string(http::k_cancelled));

        take_in_steering(ctx, history, hooks);

        if (++counters.steps > ctx.step_limit || !take_step(*budget))
            return summarize_at_step_limit(history, RunResult{}, ctx,
                                           ctx.depth == 0 ? k_run_step_limit_instruction
                                                          : k_subtask_step_limit_instruction);

        keep_turn_within_size(hooks, history, first_of_turn, counters.memo);
        if (hooks.auto_compact_history) TRY(hooks.auto_compact_history(ctx, history, first_of_turn, counters.memo));

        StepResult step = TRY(run_model_step(ctx, history));
        llm::ModelReply& reply = step.reply;
        remember_prompt_size(counters.memo, reply.usage, history.size());
        if (ctx.chat_side)
            for (auto& call : reply.tool_calls) call.name = chat_side_tool_name(call.name);

        if (!reply.tool_calls.empty()) {
            counters.cutoffs = 0;
            counters.nudges = 0;
            const ToolPhaseResult phase = TRY(run_tool_phase(ctx, history, hooks, step));
            if (!phase.goes_on) return phase.final;
            if (hooks.after_tool_batch) hooks.after_tool_batch(ctx, history, reply, counters.steps);
            apply_effort_change(ctx, phase.effort);
            continue;
        }

        const bool has_text = !text::trim(reply.text).empty();
        if (carry_on_after_reply(ctx, history, reply, has_text, counters)) continue;
        if (!has_text) return fail(std::string(k_model_stopped_error));
        return RunResult{normalize_done_summary(reply.text), false};
    }
}

}  // namespace brind::agent
