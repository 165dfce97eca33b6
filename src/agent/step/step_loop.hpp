#pragma once
// The loop of model steps of one turn. Each step takes in the user's steering messages,
// keeps the conversation within size, asks the model for its next reply and, when the reply
// carries tool calls, hands them to the tool phase; a reply without calls is continued,
// nudged or taken as the turn's summary. A stop ends the turn with "cancelled" at the next
// step, and the model call itself ends at once when the flag goes up.
//
// The parts of a turn that are built elsewhere (the tool phase, history upkeep, the prompt's
// context sections and notes, the tool list) plug in through RunHooks, which set-up puts in
// the services and the run takes from its AgentServices; each hook that is left empty has
// the plain behaviour documented beside it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/run/agent_turn.hpp"
#include "agent/run/run_records.hpp"
#include "agent/run/turn_facts.hpp"
#include "agent/step/history_upkeep.hpp"
#include "agent/step/model_step.hpp"
#include "llm/chat_message.hpp"
#include "platform/result.hpp"

namespace brind::agent {

// What the tool phase asks of the run's effort after a batch.
enum class EffortChange { none, low, route, route_stepped_down };

// The tool phase's answer: go on with the next step, or the turn's final result.
struct ToolPhaseResult {
    bool goes_on = true;
    RunResult final;
    EffortChange effort = EffortChange::none;
};

// Runs the calls of one step and appends their results to the history (after the assistant
// message that carries them, which the loop has already appended).
using ToolPhase = std::function<llm::ProviderResult<ToolPhaseResult>(
    std::span<const llm::ToolCall> calls, const StepContext& context, std::vector<llm::ChatMessage>& history,
    const StepResult& step)>;

// Asked once per turn by the prompt; an empty member answers false.
struct ChromeFacts {
    std::function<bool()> link_connected;
    std::function<bool()> extension_installed;
};

struct RunHooks {
    // Empty: a call that ran early gets its result, every other call the missing-result tool
    // message, and the turn goes on.
    ToolPhase drive_tools;
    // Shortens old tool results of this turn's messages with the limits (8, 1,200, 2); true
    // when it changed something. Empty: nothing is shortened.
    std::function<bool(std::span<llm::ChatMessage> turn_messages, std::size_t keep, std::size_t chars,
                       std::size_t pictures)>
        trim_old_tool_results;
    // Compacts the history when it nears the model's context window; it may move the index
    // of the turn's first message and reads and clears the loop's memo of the last prompt
    // size. Fails only with "cancelled". Empty: never.
    std::function<Result<void>(const StepContext&, std::vector<llm::ChatMessage>&, std::size_t& turn_start,
                               ContextMemo& memo)>
        auto_compact_history;
    // After a batch that goes on: the language reminder, the skill rule, the motion note.
    // Empty: nothing.
    // `step_number` counts the loop's steps from 1; `reply` is the step's model reply.
    std::function<void(const StepContext&, std::vector<llm::ChatMessage>&, const llm::ModelReply& reply,
                       std::uint32_t step_number)>
        after_tool_batch;
    // Start-of-turn compaction of a long history: the summary text and its token counts.
    // Empty: the history is sent whole.
    std::function<llm::ProviderResult<std::pair<std::string, llm::TokenUsage>>(
        const StepContext&, std::span<const llm::ChatMessage>)>
        compact_conversation;

    // The IDENTITY section for the route. Empty: no section.
    std::function<std::string(const TurnFacts&)> identity_section;
    // How many connector tools the Chat side is offered now (the prompt mentions connectors
    // only when there is one). Empty: none.
    std::function<std::size_t(const TurnFacts&)> chat_connector_tool_count;
    // The sections after the prompt body (project, memory, skills, approvals...) and then
    // the notes for this message (named tools, language...). Empty: none.
    std::function<std::string(const TurnFacts&)> context_sections;
    // The notes see the sections already in the prompt (a chat group's instructions bring a
    // line about the language they may name).
    std::function<std::string(const TurnFacts&, std::string_view context_sections)> message_notes;
    // Whether the turn can read its project's knowledge graph (it may ask for the graph's
    // refresh when not). Empty: never.
    std::function<bool(const AgentTurn&, const std::optional<std::filesystem::path>& working_folder)>
        knowledge_graph_available;
    // The motion-video skill's instructions for the Motion mode's prompt. Empty: none.
    std::function<std::optional<std::string>()> motion_instructions;
    // The carry-on note of the user message. Empty: none.
    std::function<std::string(const TurnFacts&)> carry_on_note;
    // The turn's tool schemas. Empty: the turn offers no tools (JSON null).
    std::function<nlohmann::json(const TurnFacts&)> tool_list;
    // The upstream names the turn may mention. Empty: none.
    std::function<std::vector<std::string>(const TurnFacts&)> upstream_names;
    // The note and the pictures of a message's attachments. Empty: one line per attachment
    // naming it and its path, and no pictures.
    std::function<std::pair<std::string, std::vector<std::string>>(std::span<const Attachment>, bool chat_side)>
        attachments;
    // Whether full control can be offered when the setting is on. Empty: yes.
    std::function<bool()> full_control_available;
    // The desktop's own stop key, named to the agent in the prompt. Empty or nothing: none.
    std::function<std::optional<std::string>()> stop_key_label;
    // What the prompt says of the user's Chrome: whether the link to the extension is up, and
    // whether the extension is installed in some Chrome profile. Empty: neither.
    ChromeFacts chrome;

    // Per-step services handed to the step context. The early runner starts the read-only
    // calls of a reply while it streams; the tool phase takes in their results. tools_in_view makes the step's tool list from the run's tools and the
    // groups the run has loaded.
    EarlyToolRunner run_early_tool;
    std::function<nlohmann::json(const nlohmann::json& tools, const LoadedToolGroups& groups)> tools_in_view;
    UsageRecorder record_usage;
    // The connector look-ups of the tool services, handed to the step context.
    ConnectorLookups connectors;
};

// The plain attachment note: "\n\n[Attached files]\n" and one line per attachment.
std::string plain_attachments_note(std::span<const Attachment> attachments);

// Characters of text plus 6,000 per picture over the messages: the size the loop keeps
// under 360,000 by shortening old tool results.
std::size_t turn_messages_size(std::span<const llm::ChatMessage> messages);
inline constexpr std::size_t k_turn_size_limit = 360'000;

inline constexpr std::string_view k_model_stopped_error =
    "The model stopped without answering or doing the work. Send the message again, or break the task into "
    "smaller steps.";

// Adds the note and the pictures of a message's attachments to it (the attachments hook's,
// else the plain note); nothing when there are none.
void add_attachments(llm::ChatMessage& message, std::span<const Attachment> attachments, bool chat_side,
                     const RunHooks& hooks);

// Repeats steps until the turn ends; `history` grows as it goes. The result is the turn's
// summary, or the error that ended it ("cancelled" for a stop).
llm::ProviderResult<RunResult> run_step_loop(const StepContext& context, std::vector<llm::ChatMessage>& history,
                                             const RunHooks& hooks);

}  // namespace brind::agent
