#include "agent/turn/run_hooks_builder.hpp"

#include <utility>

#include "agent/prompt/context_sections.hpp"
#include "agent/prompt/identity_notes.hpp"
#include "agent/prompt/message_notes.hpp"
#include "agent/step/compaction.hpp"
#include "agent/step/history_upkeep.hpp"
#include "agent/step/motion_note.hpp"
#include "agent/step/reminders.hpp"
#include "agent/turn/attachment_note.hpp"
#include "agent/run/run_setup.hpp"
#include "agent/step/tool_groups.hpp"
#include "tools/dispatch/dispatcher.hpp"

namespace brind::agent {

namespace {

constexpr std::uint32_t k_subagent_step_budget = 30;

// The gate, after the answer for a tool this build cannot run: such a call ends as the
// dispatcher would end it, without asking the user about a step that could do nothing.
ToolGate runnable_before_gate(ToolGate gate, std::shared_ptr<const tools::ToolDispatcher> dispatcher) {
    return [gate = std::move(gate), dispatcher = std::move(dispatcher)](
               std::string_view name, const StepContext& context,
               const nlohmann::json& arguments) -> llm::ProviderResult<std::optional<tools::ToolOutcome>> {
        if (dispatcher->can_run(name, arguments) == tools::CanRun::no)
            return std::optional<tools::ToolOutcome>(dispatcher->not_in_build_outcome(name));
        return gate(name, context, arguments);
    };
}

// The start-of-turn compaction of a long history, on the run's route at low effort.
llm::ProviderResult<std::pair<std::string, llm::TokenUsage>> compact_at_turn_start(
    const StepContext& ctx, std::span<const llm::ChatMessage> history) {
    auto compacted = compact_conversation(
        CompactionCall{.run_client = ctx.run_client,
                       .model = ctx.run_client ? ctx.run_client->original_route.model : std::string(),
                       .stop = ctx.stop.get(),
                       .record_usage = ctx.record_usage},
        history);
    if (!compacted) return fail("the conversation could not be compacted");
    return std::pair{std::move(compacted->briefing), compacted->usage};
}

}  // namespace

SubagentAllowance allowance_at_depth(std::uint32_t depth) {
    if (depth > 0) return {};
    return {true, k_subagent_step_budget};
}

RunHooks build_run_hooks(RunHookParts parts) {
    if (!parts.tools.memory_block) parts.tools.memory_block = parts.context.memory_block;
    if (parts.tools.gate && parts.turn_tools.dispatcher)
        parts.tools.gate = runnable_before_gate(std::move(parts.tools.gate), parts.turn_tools.dispatcher);
    RunHooks hooks;
    hooks.tools_in_view = [](const nlohmann::json& tools, const LoadedToolGroups& groups) {
        return tools_in_view(tools, groups);
    };
    hooks.drive_tools = std::move(parts.drive_tools);
    hooks.connectors = parts.tools.connectors;
    hooks.record_usage = std::move(parts.record_usage);
    hooks.chrome = std::move(parts.chrome);
    if (!hooks.drive_tools && parts.tools.dispatch)
        hooks.drive_tools = make_tool_phase(PhaseServices{parts.tools, std::move(parts.check_app_page)});
    hooks.identity_section = identity_section_for;
    // The notes on the user's message, its carry-on note, and the names the turn may show.
    hooks.message_notes = message_notes_for;
    hooks.carry_on_note = carry_on_note_for;
    hooks.upstream_names = turn_upstream_names;
    hooks.after_tool_batch = [](const StepContext& ctx, std::vector<llm::ChatMessage>& history,
                                const llm::ModelReply& reply, std::uint32_t step_number) {
        append_language_reminder(ctx.language_note, history, reply, step_number);
        if (ctx.work_record) enforce_skill_before_visual_work(ctx, history, *ctx.work_record);
        add_motion_video_note(ctx, history);
    };
    hooks.trim_old_tool_results = trim_old_tool_results;
    hooks.auto_compact_history = auto_compact_history;
    hooks.compact_conversation = compact_at_turn_start;
    hooks.attachments = attach_files;
    const bool memory_available = static_cast<bool>(parts.context.memory_block);
    hooks.motion_instructions = parts.context.motion_instructions;
    {
        auto context = std::make_shared<const ContextServices>(std::move(parts.context));
        hooks.context_sections = [context](const TurnFacts& facts) { return build_context_sections(facts, *context); };
        hooks.knowledge_graph_available = [context](const AgentTurn& turn,
                                                    const std::optional<std::filesystem::path>& folder) {
            return knowledge_graph_available(*context, turn, folder);
        };
    }
    // The graph's refresh is asked for by the context sections, once per turn. The memory
    // tools come with the memory block: a build without notes offers no tool to keep them.
    hooks.tool_list = [sources = std::move(parts.turn_tools),
                       memory_available](const TurnFacts& facts) {
        return turn_tool_list(facts, sources,
                              TurnToolExtras{.knowledge_graph_available = facts.knowledge_graph_available,
                                             .memory_available = memory_available});
    };
    auto services = std::make_shared<const ToolServices>(std::move(parts.tools));
    hooks.run_early_tool = [services](const llm::ToolCall& call, const StepContext& ctx) {
        return execute_tool_call(allowance_at_depth(ctx.depth), ctx, call, *services);
    };
    return hooks;
}

}  // namespace brind::agent
