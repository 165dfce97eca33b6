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

#include "agent/agent_mode.hpp"
#include "agent/chat_guards.hpp"
#include "agent/event_emitter.hpp"
#include "agent/model_call.hpp"
#include "agent/run_client.hpp"
#include "llm/chat_client.hpp"
#include "llm/chat_message.hpp"
#include "llm/provider_errors.hpp"
#include "platform/runtime.hpp"
#include "tools/tool_context.hpp"

namespace brind::state {
class AppState;
}

namespace brind::agent {

class RunRegistry;

using tools::ToolOutcome;

struct StepContext;

// Runs one call that the stream has finished, while the reply goes on; it is given the call
// with its name trimmed. Empty: nothing starts early.
using EarlyToolRunner = std::function<llm::ProviderResult<ToolOutcome>(const llm::ToolCall&, const StepContext&)>;

struct StepContext {
    std::string session_id;
    std::uint32_t depth = 0;  // 0 for the run itself, one more per subagent level
    std::shared_ptr<EventEmitter> events;
    std::shared_ptr<state::AppState> app_state;
    std::shared_ptr<RunRegistry> runs;  // steering messages reach the run here
    std::shared_ptr<RunClient> run_client;
    runtime::CancelToken stop;
    nlohmann::json tools;  // the run's tool schemas; null means the turn offers none
    std::optional<std::filesystem::path> working_folder;
    std::string prompt;
    AgentMode mode = AgentMode::auto_;
    bool chat_side = false;
    bool full_control = false;
    bool fast = false;
    bool extended_effort = false;
    bool remote = false;
    bool ephemeral = false;
    std::string language_note;  // empty, or the run's note on the conversation's language
    // Chat side only (null on the code side): the links the user gave with the flag that the
    // chat holds local material, and the places chat tools must keep out of.
    std::shared_ptr<LinkGuard> link_guard;
    std::shared_ptr<const ChatPathGuard> chat_paths;
    std::uint32_t step_limit = 0;
    std::uint32_t per_mode_number = 2;
    // The steps left to the run and to every helper it starts; taken one at a time by
    // compare-and-swap, never below zero.
    std::shared_ptr<std::atomic<std::uint32_t>> step_budget;
    std::uint64_t run_number = 0;

    UsageRecorder record_usage;  // empty: usage is not recorded
    EarlyToolRunner run_early_tool;
    // The tools the model is offered in one step (hidden groups left out); empty: all of them.
    std::function<nlohmann::json(const nlohmann::json&)> tools_in_view;

    bool stopped() const { return stop && stop->raised(); }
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
