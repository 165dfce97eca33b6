#include "agent/step/step_phase.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "agent/step/call_groups.hpp"
#include "agent/events/event_emitter.hpp"
#include "agent/step/loop_utilities.hpp"
#include "agent/step/picture_follow_up.hpp"
#include "agent/run/run_client.hpp"
#include "agent/events/swarm_event.hpp"
#include "agent/step/tool_events.hpp"
#include "agent/step/tool_paths.hpp"
#include "agent/step/tool_result_history.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace brind::agent {

namespace {

using CallResult = llm::ProviderResult<tools::ToolOutcome>;

constexpr std::string_view k_failure_streak_notice =
    "A step kept failing, so the agent was told to change approach or finish.";
constexpr std::string_view k_left_out_notice =
    "A step vanished from the plan mid-work, so the agent was told to account for it.";
constexpr std::string_view k_helper_not_started = "the run was stopped before this helper started";

// The calls of one group on blocking-pool threads. The run's thread waits until every worker
// has handed back its call's result; a stopped call gives way within the events' grace, so the
// wait ends soon after a stop. The workers share ownership, since the last one still looks
// for more work after handing back its result.
struct GroupRun : std::enable_shared_from_this<GroupRun> {
    GroupRun(const StepContext& c, const ToolServices& s, SubagentAllowance a)
        : context(c), services(s), allowance(a) {}

    const StepContext& context;
    const ToolServices& services;
    SubagentAllowance allowance;
    std::vector<const llm::ToolCall*> calls;
    bool bounded = false;  // a crew's helpers, a few at a time

    std::mutex mutex;  // guards the members below
    std::condition_variable finished_one;
    std::vector<std::optional<CallResult>> results;
    std::size_t next = 0;
    std::size_t finished = 0;

    std::optional<std::size_t> take_next() {
        std::lock_guard lock(mutex);
        if (next == calls.size()) return std::nullopt;
        return next++;
    }

    void work() {
        while (auto index = take_next()) {
            CallResult result = fail(std::string(http::k_cancelled));
            // A helper waiting for its turn does not start once the run is stopped.
            if (!(bounded && context.stopped())) {
                try {
                    result = run_tool_call_unless_stopped(allowance, context, *calls[*index], services);
                } catch (const std::exception& e) {
                    result = format_tool_error_text("tool failed", e.what());
                } catch (...) {
                    result = format_tool_error_text("tool failed", "the tool stopped with an unknown failure");
                }
            }
            std::lock_guard lock(mutex);
            results[*index] = std::move(result);
            ++finished;
            finished_one.notify_all();
        }
    }

    std::vector<CallResult> run(std::size_t width) {
        results.assign(calls.size(), std::nullopt);
        for (std::size_t w = 0; w < std::min(width, calls.size()); ++w)
            runtime::spawn_blocking([self = shared_from_this()] { self->work(); });
        std::unique_lock lock(mutex);
        finished_one.wait(lock, [this] { return finished == calls.size(); });
        std::vector<CallResult> out;
        for (auto& r : results) out.push_back(std::move(*r));
        return out;
    }
};

// The working folder the phase's tools run in, when the run has one.
std::optional<std::filesystem::path> tool_folder(const StepContext& context) {
    if (!context.tool_env || context.tool_env->workspace_root.empty()) return std::nullopt;
    return std::filesystem::path(context.tool_env->workspace_root);
}

void announce_helper_group(const PhaseState& state, std::span<const llm::ToolCall> calls,
                           const std::vector<std::size_t>& pending, std::optional<std::size_t> width) {
    std::vector<llm::ToolCall> members;
    for (std::size_t i : pending) members.push_back(calls[i]);
    const auto limit = static_cast<std::uint32_t>(width.value_or(pending.size()));
    auto event = subagent_descriptions(state.context.session_id, members, limit, {}, 3);
    if (event && state.context.events) emit_agent_event(*state.context.events, std::move(*event));
}

// Runs the pending calls of one group and fills their slots; an error that ends the phase.
llm::ProviderResult<void> run_group(PhaseState& state, std::span<const llm::ToolCall> calls, const CallGroup& group,
                                    std::vector<std::optional<tools::ToolOutcome>>& slots) {
    std::vector<std::size_t> pending;
    for (std::size_t i : group.members)
        if (!slots[i]) pending.push_back(i);
    if (pending.empty()) return {};

    const StepContext& ctx = state.context;
    const bool helpers = group.kind == ToolConcurrency::subtask;
    const std::optional<std::size_t> width = helpers ? subtask_width(ctx, pending.size()) : std::nullopt;
    if (helpers && state.top_level && pending.size() >= 3) announce_helper_group(state, calls, pending, width);

    auto run =
        std::make_shared<GroupRun>(ctx, state.services.tools, group_allowance(ctx, state.top_level, pending.size()));
    for (std::size_t i : pending) run->calls.push_back(&calls[i]);
    run->bounded = pending.size() > 1 && width.has_value();
    std::vector<CallResult> results = run->run(run->bounded ? *width : pending.size());

    if (helpers && ctx.file_claims) clear_file_claims(*ctx.file_claims);
    for (std::size_t k = 0; k < pending.size(); ++k) {
        if (results[k]) {
            slots[pending[k]] = std::move(*results[k]);
        } else if (run->bounded) {
            // Only a stop fails a helper; the stop check after the group ends the phase.
            slots[pending[k]] = format_tool_error_text("task not started", k_helper_not_started);
        } else {
            return std::unexpected(std::move(results[k].error()));
        }
    }
    return {};
}

}  // namespace

void handle_call_result(PhaseState& state, const llm::ToolCall& call, const tools::ToolOutcome& outcome) {
    const StepContext& ctx = state.context;
    const std::string_view name = text::trim(call.name);
    note_tool_call_finished(state.record, name, call.arguments, outcome.ok);
    note_tool_result_text(state.record, name, outcome.content);
    emit_tool_result_event(ctx, call, outcome);
    state.history.push_back(tool_result_message_with_spill(tool_folder(ctx), call.id, name, outcome.content));

    if ((!outcome.ok || state.record.desktop_warning_seen) && ctx.run_client) restore_run_effort(*ctx.run_client);

    if (wants_picture_follow_up(ctx.mode, name, ctx.full_control)) {
        const auto folder = tool_folder(ctx);
        if (auto message = picture_follow_up_message(name, outcome, picture_roots_for(folder ? folder : ctx.working_folder, ctx.data_dir)))
            state.queued.push_back(std::move(*message));
    }
    if (auto text = repeated_failure_warning(state.failures, name, call.arguments, outcome.ok))
        state.queued.push_back(nudge_message(ctx, std::move(*text), k_failure_streak_notice));
    if (auto text = left_out_steps_nudge(state.record))
        state.queued.push_back(nudge_message(ctx, std::move(*text), k_left_out_notice));
    if (auto text = checklist_stall_nudge(state.record, runtime::clock().mono())) {
        llm::ChatMessage message;
        message.role = "user";
        message.content = std::move(*text);
        state.queued.push_back(std::move(message));
    }
}

void finish_step_messages(PhaseState& state, std::span<const llm::ToolCall> calls) {
    for (auto& message : state.queued) state.history.push_back(std::move(message));
    state.queued.clear();
    const bool browser = std::ranges::any_of(
        calls, [](const llm::ToolCall& c) { return text::trim(c.name).starts_with("browser_"); });
    if (browser)
        if (auto guide = add_browser_guide_once(state.history)) state.history.push_back(std::move(*guide));
    drop_old_screenshots(state.history, state.history.size());
}

llm::ProviderResult<ToolPhaseResult> drive_agent_steps(std::span<const llm::ToolCall> calls,
                                                       std::vector<EarlyToolResult> early_results,
                                                       PhaseState& state) {
    if (std::ranges::any_of(calls, [](const llm::ToolCall& c) { return text::trim(c.name) == "done"; }))
        return run_finish_gate_step(calls, state);

    const StepContext& ctx = state.context;
    for (const auto& call : calls) {
        emit_tool_call_event(ctx, call);
        note_tool_call_started(state.record, text::trim(call.name));
    }
    std::vector<std::optional<tools::ToolOutcome>> slots = precheck_calls(calls, early_results, ctx, state.record);

    for (const CallGroup& group : cut_into_groups(calls)) {
        if (ctx.stopped()) return fail(std::string(http::k_cancelled));
        TRY(run_group(state, calls, group, slots));
    }
    // Nothing of a stopped step reaches the history: its calls keep no results.
    if (ctx.stopped()) return fail(std::string(http::k_cancelled));

    for (std::size_t i = 0; i < calls.size(); ++i) handle_call_result(state, calls[i], *slots[i]);
    finish_step_messages(state, calls);
    return ToolPhaseResult{};
}

ToolPhase make_tool_phase(PhaseServices services) {
    auto shared = std::make_shared<const PhaseServices>(std::move(services));
    return [shared](std::span<const llm::ToolCall> calls, const StepContext& context,
                    std::vector<llm::ChatMessage>& history,
                    const StepResult& step) -> llm::ProviderResult<ToolPhaseResult> {
        // A context the run did not set up (a bare test context) keeps its record for this
        // step only: nothing is carried from one step to the next then.
        RunWorkRecord local_record = make_run_work_record(context.mode);
        RepeatFailureState local_failures;
        RunWorkRecord& record = context.work_record ? *context.work_record : local_record;
        RepeatFailureState& failures = context.failure_state ? *context.failure_state : local_failures;
        PhaseState state{context, history, record, failures, context.depth == 0, *shared};
        return drive_agent_steps(calls, step.early_results, state);
    };
}

}  // namespace brind::agent
