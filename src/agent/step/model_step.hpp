#pragma once
// One model step of a turn: the model reads the conversation so far and answers with text,
// reasoning and tool calls. While the reply is still streaming, the calls that only look at
// things (read a file, search, list a folder) may already start, so their work overlaps the
// stream; the step hands back the reply with the results of those early calls, and the tool
// phase runs every other call afterwards.
//
// The step context is what every step service of a run reads: who the run is for, its
// client, its stop flag, its tool list and its budgets.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/run/agent_mode.hpp"
#include "agent/events/event_emitter.hpp"
#include "agent/step/model_call.hpp"
#include "agent/run/run_client.hpp"
#include "agent/step/tool_filters.hpp"
#include "agent/step/tool_call_records.hpp"
#include "approval/asking.hpp"
#include "approval/chat_guard.hpp"
#include "approval/link_guard.hpp"
#include "llm/chat_client.hpp"
#include "llm/chat_message.hpp"
#include "llm/provider_errors.hpp"
#include "platform/runtime.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::state {
class AppState;
}
namespace brind::shell {
class App;
}

namespace brind::agent {

class RunRegistry;
struct RunWorkRecord;
struct RepeatFailureState;

using tools::ToolOutcome;

struct StepContext;

// Runs one call that the stream has finished, while the reply goes on; it is given the call
// with its name trimmed. Empty: nothing starts early.
using EarlyToolRunner = std::function<llm::ProviderResult<ToolOutcome>(const llm::ToolCall&, const StepContext&)>;

struct StepContext {
    std::string session_id;
    std::uint32_t depth = 0;  // 0 for the run itself, one more per subagent level
    std::shared_ptr<EventEmitter> events;
    shell::App* app = nullptr;  // null when the run has no window
    std::shared_ptr<state::AppState> app_state;
    std::shared_ptr<RunRegistry> runs;  // steering messages reach the run here
    std::shared_ptr<RunClient> run_client;
    runtime::CancelToken stop;
    nlohmann::json tools;  // the run's tool schemas; null means the turn offers none
    std::optional<std::filesystem::path> working_folder;
    std::optional<std::filesystem::path> data_dir;  // none when the run keeps no files
    std::string prompt;
    AgentMode mode = AgentMode::auto_;
    bool chat_side = false;
    bool full_control = false;
    bool fast = false;
    bool extended_effort = false;
    bool remote = false;     // the prompt came from the phone: its usage weighs double
    bool scoped = false;     // a Chat-side turn: its usage weighs half
    bool ephemeral = false;  // a temporary private chat
    // The user's message did not ask the agent to use the screen: screen calls need a yes.
    bool confirm_screen_control = false;
    // The reply's screen-control record, shared by the run's calls and its helpers'.
    std::shared_ptr<approval::ScreenControl> screen_control = std::make_shared<approval::ScreenControl>();
    std::string language_note;  // empty, or the run's note on the conversation's language
    // Chat side only (null on the code side): the links the user gave with the flag that the
    // chat holds local material, and the places chat tools must keep out of.
    std::shared_ptr<approval::LinkGuard> link_guard;
    std::shared_ptr<const approval::ChatGuard> chat_paths;
    std::uint32_t step_limit = 0;
    std::uint32_t per_mode_number = 2;
    // The steps left to the run and to every helper it starts; taken one at a time by
    // compare-and-swap, never below zero.
    std::shared_ptr<std::atomic<std::uint32_t>> step_budget;
    std::uint64_t run_number = 0;

    // What a tool call reads of the run. A subagent's context is a copy with its own owner
    // and depth; the shared records stay the run's.
    std::optional<std::string> owner;   // the id of the subagent making the call; none for the run
    std::optional<std::string> origin;  // passed on unchanged in questions to the user
    // The run's working environment for the tools; none when the run has no working folder.
    std::optional<tools::ToolContext> tool_env;
    std::optional<std::filesystem::path> project_folder;
    // The link guard above is also the run's record of what it has read: its local-material
    // flag and the addresses it may open.
    std::shared_ptr<ResearchSession> research_session;  // null outside a research run
    std::shared_ptr<LoadedToolGroups> loaded_tool_groups = std::make_shared<LoadedToolGroups>(false);
    std::shared_ptr<std::atomic<bool>> crew_ran = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<FileClaims> file_claims = std::make_shared<FileClaims>();
    std::shared_ptr<std::atomic<std::uint32_t>> question_budget =
        std::make_shared<std::atomic<std::uint32_t>>(k_run_question_budget);
    std::shared_ptr<QuestionLog> asked_questions = std::make_shared<QuestionLog>();
    bool crew_enabled = false;
    bool swarm_turn = false;  // the turn asked for a crew: nothing changes before the crew plan
    std::uint32_t swarm_workers = 0;
    bool swarm_auto = false;

    // The run's record of what its tools did and its streak of failing calls, changed only on
    // the run's own thread by the tool phase. Null until the run sets them up.
    std::shared_ptr<RunWorkRecord> work_record;
    std::shared_ptr<RepeatFailureState> failure_state;

    UsageRecorder record_usage;  // empty: usage is not recorded
    EarlyToolRunner run_early_tool;
    // The tools the model is offered in one step (groups not loaded left out); empty: all of them.
    std::function<nlohmann::json(const nlohmann::json&)> tools_in_view;
    // The connector look-ups of the run's tool services, for the rule that keeps calls the
    // Chat side does not accept out of the page's view. Empty: no connector is live.
    ConnectorLookups connectors;

    bool stopped() const { return stop && stop->raised(); }
    // Whether the run's model calls use the user's own key.
    bool own_key() const { return run_client && run_client->own_key.load(); }
    void notice(std::string text) const;
    // The model call's view of this context.
    ModelCallContext model_call_context() const;
};

enum class ToolConcurrency { read_only, subtask, alone };

// The class of a tool by its name (trimmed, compared exactly): which calls may run side by side.
ToolConcurrency tool_concurrency_class(std::string_view name);

struct EarlyToolResult {
    std::string name;  // trimmed
    nlohmann::json arguments;
    ToolOutcome outcome;
};

struct StepResult {
    llm::ModelReply reply;
    std::vector<EarlyToolResult> early_results;  // in the order they finished
};

// Blocks until the model call has returned and every early call has finished (or, when the
// run was stopped, until the model call has returned). The history is not changed. A failed
// model call fails the step and drops the early results.
llm::ProviderResult<StepResult> run_model_step(const StepContext& context, std::span<const llm::ChatMessage> history);

// JSON equality that keeps whole numbers apart from fractions (1 is not 1.0); object member
// order does not matter.
bool same_json_value(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace brind::agent
