#include "agent/step_loop.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "agent/step_outcome.hpp"
#include "agent/run_registry.hpp"
#include "agent/run_setup.hpp"
#include "platform/text.hpp"

namespace brind::agent {

namespace {

llm::ProviderError cancelled() { return llm::ProviderError(Error("cancelled")); }

std::string size_text(std::uint64_t bytes) {
    char buf[64];
    if (bytes < 1024) {
        std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
    } else if (bytes < 1024ull * 1024) {
        std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(bytes) / 1024.0);
    } else if (bytes < 1024ull * 1024 * 1024) {
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    } else {
        std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
    }
    return buf;
}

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
        if (!attachments.empty()) {
            auto [note, images] = hooks.attachments
                                      ? hooks.attachments(attachments, ctx.chat_side)
                                      : std::pair{plain_attachments_note(attachments), std::vector<std::string>{}};
            m.content += note;
            if (!images.empty()) m.images = std::move(images);
        }
        history.push_back(std::move(m));
    }
}

// The plain tool phase while tools are not run: every call is answered by the missing-result
// message, so the model sees that nothing happened and the conversation stays well formed.
ToolPhaseResult answer_calls_unrun(std::span<const llm::ToolCall> calls, std::vector<llm::ChatMessage>& history) {
    std::vector<std::string> ids;
    ids.reserve(calls.size());
    for (const auto& call : calls) ids.push_back(call.id);
    fill_missing_tool_results(history, ids);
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

}  // namespace

std::string plain_attachments_note(std::span<const Attachment> attachments) {
    if (attachments.empty()) return {};
    std::string note = "\n\n[Attached files]\n";
    for (const auto& a : attachments)
        note += "- " + a.name + " (" + a.mime + ", " + size_text(a.size) + ") at " + a.path +
                " - read it from that path.\n";
    return note;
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
    const std::size_t first_of_turn = history.size();
    std::uint32_t step_count = 0;
    std::optional<std::uint64_t> last_prompt_size;
    std::uint32_t cutoff_counter = 0;
    std::uint32_t nudge_counter = 0;
    auto budget = ctx.step_budget ? ctx.step_budget : std::make_shared<std::atomic<std::uint32_t>>(ctx.step_limit);

    auto step_limit_end = [&]() -> llm::ProviderResult<RunResult> {
        return summarize_at_step_limit(history, RunResult{}, ctx, k_run_step_limit_instruction);
    };

    while (true) {
        if (ctx.stopped()) return std::unexpected(cancelled());

        take_in_steering(ctx, history, hooks);

        ++step_count;
        if (step_count > ctx.step_limit) return step_limit_end();
        if (!take_step(*budget)) return step_limit_end();

        if (hooks.trim_old_tool_results) {
            std::span<llm::ChatMessage> turn_messages(history.begin() + static_cast<std::ptrdiff_t>(first_of_turn),
                                                      history.end());
            if (turn_messages_size(turn_messages) > k_turn_size_limit &&
                hooks.trim_old_tool_results(turn_messages, 8, 1'200, 2))
                last_prompt_size.reset();
        }

        if (hooks.auto_compact_history) {
            if (auto compacted = hooks.auto_compact_history(ctx, history, last_prompt_size); !compacted)
                return std::unexpected(llm::ProviderError(std::move(compacted).error()));
        }

        auto step = run_model_step(ctx, history);
        if (!step) return std::unexpected(std::move(step).error());
        llm::ModelReply& reply = step->reply;
        const auto& usage = reply.usage;
        if (usage.input > 0 || usage.output > 0 || usage.cached > 0)
            last_prompt_size = usage.input + usage.cached;
        else
            last_prompt_size.reset();

        if (ctx.chat_side)
            for (auto& call : reply.tool_calls) call.name = chat_side_tool_name(call.name);

        if (!reply.tool_calls.empty()) {
            cutoff_counter = 0;
            nudge_counter = 0;
            const std::vector<llm::ToolCall> calls = reply.tool_calls;
            history.push_back(build_tool_call_message(reply, calls));
            ToolPhaseResult phase;
            if (hooks.drive_tools) {
                auto ran = hooks.drive_tools(calls, ctx, history, *step);
                if (!ran) return std::unexpected(std::move(ran).error());
                phase = std::move(*ran);
            } else {
                phase = answer_calls_unrun(calls, history);
            }
            if (!phase.goes_on) return phase.final;
            if (hooks.after_tool_batch) hooks.after_tool_batch(ctx, history);
            apply_effort_change(ctx, phase.effort);
            continue;
        }

        const bool has_text = !text::trim(reply.text).empty();
        if (reply.incomplete && has_text) {
            if (continue_after_cutoff(ctx, history, reply.text, cutoff_counter)) continue;
        } else if (nudge_after_empty_turn(ctx, history, reply, nudge_counter)) {
            continue;
        }
        if (!has_text) return std::unexpected(llm::ProviderError(Error(std::string(k_model_stopped_error))));
        return RunResult{normalize_done_summary(reply.text), false};
    }
}

}  // namespace brind::agent
