#include "agent/step/history_upkeep.hpp"

#include <nlohmann/json.hpp>

#include "agent/step/compaction.hpp"
#include "agent/step/loop_utilities.hpp"
#include "agent/step/model_routing.hpp"
#include "agent/step/tool_result_history.hpp"
#include "platform/http.hpp"

namespace brind::agent {

namespace {

constexpr std::string_view k_saved_at = "the full result is saved at ";
constexpr std::string_view k_read_rest = " - read the rest with read_file offset/limit";

// The marker for one result: a result whose text names where it was saved keeps naming it.
std::string trim_marker_for(std::string_view content) {
    const std::size_t at = content.find(k_saved_at);
    if (at != std::string_view::npos) {
        const std::size_t from = at + k_saved_at.size();
        const std::size_t end = content.find(k_read_rest, from);
        if (end != std::string_view::npos)
            return "\n... (trimmed for the conversation; " + std::string(k_saved_at) +
                   std::string(content.substr(from, end - from)) + std::string(k_read_rest) + ") ...\n";
    }
    return std::string(k_trim_marker);
}

std::uint64_t breakdown_sum(std::span<const llm::ChatMessage> messages, const nlohmann::json& tools) {
    const ContextBreakdown b = estimate_context_breakdown(messages, tools, 0);
    return b.system + b.tools + b.messages;
}

nlohmann::json step_tools(const StepContext& ctx) {
    return ctx.tools_in_view ? ctx.tools_in_view(ctx.tools) : ctx.tools;
}

std::uint64_t context_estimate(const StepContext& ctx, std::span<const llm::ChatMessage> history,
                               const ContextMemo& memo) {
    if (memo.valid && history.size() >= memo.messages)
        return memo.tokens + breakdown_sum(history.subspan(static_cast<std::size_t>(memo.messages)), nullptr);
    return breakdown_sum(history, step_tools(ctx));
}

void announce(const StepContext& ctx) {
    if (ctx.depth == 0 && ctx.events) announce_long_chat_shortening(*ctx.events, ctx.session_id);
}

}  // namespace

bool trim_old_tool_results(std::span<llm::ChatMessage> messages, std::size_t keep_results, std::size_t max_chars,
                           std::size_t keep_pictures) {
    bool changed = false;
    std::vector<llm::ChatMessage*> results;
    std::vector<llm::ChatMessage*> pictured;
    for (auto& m : messages) {
        if (m.role == "tool") results.push_back(&m);
        if (m.images && !m.images->empty()) pictured.push_back(&m);
    }
    for (std::size_t i = 0; i + keep_results < results.size(); ++i) {
        llm::ChatMessage& m = *results[i];
        std::string fitted = fit_text_keep_ends(m.content, max_chars, trim_marker_for(m.content));
        if (fitted != m.content) {
            m.content = std::move(fitted);
            changed = true;
        }
    }
    for (std::size_t i = 0; i + keep_pictures < pictured.size(); ++i) {
        pictured[i]->images.reset();
        pictured[i]->content += k_dropped_picture_note;
        changed = true;
    }
    return changed;
}

Result<void> auto_compact_history(const StepContext& ctx, std::vector<llm::ChatMessage>& history,
                                  std::size_t& turn_start, ContextMemo& memo) {
    const std::string model = ctx.run_client ? ctx.run_client->original_route.model : std::string();
    if (model != k_compacting_model) return {};
    if (context_estimate(ctx, history, memo) < k_compaction_threshold_tokens) return {};

    memo.valid = false;
    // The stretch is messages 1 to hi - 1: everything after the system message and before
    // this turn's user message.
    const std::size_t hi = turn_start == 0 ? 0 : turn_start - 1;
    bool tried = false;
    const auto is_summary = [](const llm::ChatMessage& m) { return m.content.starts_with(k_compaction_mark); };
    if (!memo.compaction_tried && hi >= 2 && hi - 1 < history.size()) {
        const std::span<const llm::ChatMessage> stretch(history.data() + 1, hi - 1);
        if (!std::ranges::all_of(stretch, is_summary)) {
            memo.compaction_tried = true;
            tried = true;
            announce(ctx);
            auto compacted = compact_conversation(
                CompactionCall{.run_client = ctx.run_client, .model = model, .stop = ctx.stop.get(),
                               .record_usage = ctx.record_usage},
                stretch);
            if (ctx.stopped()) return fail(std::string(http::k_cancelled));
            if (compacted) {
                const llm::TokenUsage& u = compacted->usage;
                if ((u.input > 0 || u.output > 0 || u.cached > 0) && ctx.events)
                    emit_agent_event(*ctx.events,
                                     AgentEvent{ctx.session_id, AgentEvent::CallUsage{u.input, u.cached, u.output, {}}});
                history.erase(history.begin() + 1, history.begin() + static_cast<std::ptrdiff_t>(hi));
                history.insert(history.begin() + 1, make_compaction_summary_message(compacted->briefing));
                turn_start = turn_start - (hi - 1) + 1;
            }
        }
    }

    if (breakdown_sum(history, step_tools(ctx)) >= k_compaction_threshold_tokens && turn_start <= history.size()) {
        std::span<llm::ChatMessage> turn(history.data() + turn_start, history.size() - turn_start);
        if (trim_old_tool_results(turn, 2, 400, 1) && !tried) announce(ctx);
    }
    return {};
}

}  // namespace brind::agent
