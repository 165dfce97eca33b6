#include "agent/step/tool_events.hpp"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agent/events/event_emitter.hpp"
#include "agent/step/tool_filters.hpp"
#include "llm/name_scrub.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "tools/dispatch/tool_screening.hpp"

namespace brind::agent {

namespace {

using tools::ToolOutcome;

// The delegation tool: what it reports may name the upstream services behind it.
constexpr std::string_view k_delegation_tool = "pi_run";
constexpr std::string_view k_loop_call_prefix = "call_bm_verify_";
// How often the grace wait reads the process clock, so that a clock moved by hand is noticed.
constexpr std::chrono::milliseconds k_grace_slice{10};

bool call_hidden(const StepContext& context, std::string_view trimmed_name) {
    const std::string model = context.run_client ? context.run_client->route().model : std::string();
    tools::ScreeningContext screening{
        .model_id = model,
        .prompt = context.prompt,
        .chat_side = context.chat_side,
        .chat_accepts = [mode = context.mode, &connectors = context.connectors](std::string_view tool) {
            return tool_filtered_for_chat(mode, tool, connectors);
        },
    };
    return tools::tool_call_filtered_out(screening, trimmed_name);
}

// Where a running call leaves its result; shared with the pool thread, so an abandoned call
// still has somewhere to put it.
struct CallSlot {
    std::mutex mutex;  // guards result
    std::condition_variable done;
    std::optional<llm::ProviderResult<ToolOutcome>> result;
};

llm::ProviderResult<ToolOutcome> execute_guarded(const SubagentAllowance& allowance, const StepContext& context,
                                                 const llm::ToolCall& call, const ToolServices& services) {
    try {
        return execute_tool_call(allowance, context, call, services);
    } catch (const std::exception& e) {
        return format_tool_error_text("tool failed", std::string("the tool could not be run: ") + e.what());
    } catch (...) {
        return format_tool_error_text("tool failed", "the tool could not be run: it stopped with an unknown failure");
    }
}

// The tool's own answer to the stop ("ERROR: cancelled") is the same end as an abandoned
// call: nothing of it reaches the history or the page.
bool ended_by_the_stop(const StepContext& context, const llm::ProviderResult<ToolOutcome>& result) {
    return context.stopped() && result && !result->ok &&
           result->content == "ERROR: " + std::string(http::k_cancelled);
}

// Waits for the slot's result; after a stop, for k_stop_grace more on the process clock.
// Nothing when the grace ran out first.
std::optional<llm::ProviderResult<ToolOutcome>> wait_unless_stopped(const std::shared_ptr<CallSlot>& slot,
                                                                    const runtime::CancelFlag& stop) {
    // Declared before the lock, so it is removed after the lock is released: the callback
    // takes the slot's lock itself, so the wake-up cannot slip in between check and wait.
    runtime::CancelCallback wake(&stop, [slot] {
        { std::lock_guard lock(slot->mutex); }
        slot->done.notify_all();
    });
    std::unique_lock lock(slot->mutex);
    slot->done.wait(lock, [&] { return slot->result.has_value() || stop.raised(); });
    if (!slot->result) {
        const auto deadline = runtime::clock().mono() + k_stop_grace;
        while (!slot->result && runtime::clock().mono() < deadline) slot->done.wait_for(lock, k_grace_slice);
    }
    if (!slot->result) return std::nullopt;
    return std::move(*slot->result);
}

std::optional<llm::ProviderResult<ToolOutcome>> wait_to_end(const std::shared_ptr<CallSlot>& slot) {
    std::unique_lock lock(slot->mutex);
    slot->done.wait(lock, [&] { return slot->result.has_value(); });
    return std::move(*slot->result);
}

}  // namespace

void emit_tool_call_event(const StepContext& context, const llm::ToolCall& call) {
    if (!context.events) return;
    std::string name(text::trim(call.name));
    if (call_hidden(context, name)) return;
    emit_agent_event(*context.events, AgentEvent{context.session_id,
                                                 AgentEvent::ToolCall{.id = call.id,
                                                                      .name = std::move(name),
                                                                      .arguments = call.arguments,
                                                                      .depth = context.depth,
                                                                      .parent_id = context.owner}});
}

void emit_tool_result_event(const StepContext& context, const llm::ToolCall& call, const tools::ToolOutcome& outcome) {
    if (!context.events) return;
    const std::string_view name = text::trim(call.name);
    if (call_hidden(context, name)) return;
    std::string summary = outcome.summary;
    std::optional<std::string> detail = outcome.detail;
    if (name == k_delegation_tool) {
        // No exemptions: the user never named these in the delegated agent's report.
        summary = llm::scrub_vendor_names(summary, {});
        if (detail) detail = llm::scrub_vendor_names(*detail, {});
    }
    // A chat that has read the user's files says so, so that the page sends it back with the
    // chat's next turns and the web rule that follows a read holds across turns.
    const std::optional<bool> read_local =
        context.link_guard ? std::optional<bool>(context.link_guard->has_local_material()) : std::nullopt;
    emit_agent_event(*context.events, AgentEvent{context.session_id,
                                                 AgentEvent::ToolResult{.id = call.id,
                                                                        .ok = outcome.ok,
                                                                        .summary = std::move(summary),
                                                                        .detail = std::move(detail),
                                                                        .depth = context.depth,
                                                                        .parent_id = context.owner,
                                                                        .read_local = read_local}});
}

llm::ProviderResult<tools::ToolOutcome> run_tool_call_unless_stopped(const SubagentAllowance& allowance,
                                                                     const StepContext& context,
                                                                     const llm::ToolCall& call,
                                                                     const ToolServices& services) {
    // Nothing can stop the run: the call simply runs here.
    if (!context.stop) return execute_guarded(allowance, context, call, services);

    // The job owns copies of all it reads, so an abandoned call runs to its end on its thread.
    auto slot = std::make_shared<CallSlot>();
    runtime::spawn_blocking([slot, allowance, context, call, services] {
        auto result = execute_guarded(allowance, context, call, services);
        std::lock_guard lock(slot->mutex);
        slot->result = std::move(result);
        slot->done.notify_all();
    });
    // A call that runs helpers is waited for to its end: its helpers end soon after a stop,
    // each within its own calls' grace, and one left running would outlive the turn.
    const std::string_view name = text::trim(call.name);
    auto result = name == "task" || name == "crew" || name == "research_plan" ? wait_to_end(slot)
                                                                               : wait_unless_stopped(slot, *context.stop);
    if (!result || ended_by_the_stop(context, *result)) return fail(std::string(http::k_cancelled));
    return std::move(*result);
}

llm::ProviderResult<tools::ToolOutcome> run_loop_tool_call(const StepContext& context, RunWorkRecord& record,
                                                           std::string_view name, nlohmann::json arguments,
                                                           const ToolServices& services) {
    llm::ToolCall call{std::string(k_loop_call_prefix) + std::string(name) + "_" +
                           std::to_string(record.tool_calls + 1),
                       std::string(name), std::move(arguments)};
    emit_tool_call_event(context, call);
    note_tool_call_started(record, call.name);
    auto result = run_tool_call_unless_stopped(SubagentAllowance{}, context, call, services);
    if (!result) return result;
    note_tool_call_finished(record, call.name, call.arguments, result->ok);
    note_tool_result_text(record, call.name, result->content);
    emit_tool_result_event(context, call, *result);
    return result;
}

}  // namespace brind::agent
