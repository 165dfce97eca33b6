#pragma once
// Handing a whole task to a second coding-agent runtime (`pi_run`): the runtime runs as a
// child program on the blocking pool, its activity shows in the page as a helper card with
// the program's own tool names and labels, its token usage is reported, and its output and
// exit code come back to the model. The runtimes themselves come from the engine module
// through DelegationServices.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/chat_client.hpp"
#include "llm/provider_errors.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::agent {

class EventEmitter;
struct StepContext;

inline constexpr std::string_view k_delegation_default_model = "meta/muse-spark-1.3-contributor";
inline constexpr std::string_view k_delegation_card_fallback = "Delegated work";
inline constexpr std::string_view k_delegation_unavailable =
    "the second agent runtime is not available in this build yet";

// One report of a delegated runtime.
struct DelegatedReport {
    enum class Kind { tool_started, tool_finished, text };
    Kind kind = Kind::text;
    std::string call_id;
    std::string tool_name;
    nlohmann::json arguments;  // tool_started only
    bool ok = false;           // tool_finished only
    std::string text;          // text only
};

// What a runtime is started with. `on_activity` may be called from any thread.
struct DelegatedRun {
    std::string prompt;
    std::string model;
    std::filesystem::path folder;
    std::optional<std::string> key;  // the Command Code helper only
    // The delegating chat, so the engine's dialogs reach its page; empty: none.
    std::optional<std::string> session_id;
    runtime::CancelToken stop;
    std::function<void(const DelegatedReport&)> on_activity;
};

struct DelegatedResult {
    std::string output;
    std::int32_t exit_code = 0;
    bool success = false;
    llm::TokenUsage usage;
};

// Runs one runtime to its end (blocking); an error when it could not run at all.
using DelegatedRuntime = std::function<Result<DelegatedResult>(const DelegatedRun&)>;

// The two runtimes; an empty member is a runtime this build does not have.
struct DelegationServices {
    DelegatedRuntime engine;
    DelegatedRuntime command_code;
    // Records the Command Code helper's usage under a model. Empty: nothing is recorded.
    std::function<Result<void>(std::string_view model, const llm::TokenUsage&)> record_usage;
};

// The program's name for a runtime's tool ("bash" gives "run_command"); unknown names give
// "run_command".
std::string normalize_delegated_tool_name(std::string_view name);
// The page's label of a normalised tool name ("Read", "Ran a command").
std::string_view delegated_tool_label(std::string_view tool);

// The counter and the tool names a delegation's activity fills.
struct DelegationTally {
    std::atomic<std::uint32_t> tool_calls{0};
    std::mutex mutex;  // guards tools_used
    std::set<std::string> tools_used;
};

// Turns one report into its event under the delegation's card and keeps the tally.
void forward_delegated_activity(EventEmitter& events, std::string_view session_id, std::string_view parent_id,
                                std::uint32_t depth, DelegationTally& tally, const DelegatedReport& report);

// The card's label: the prompt's first non-empty line, trimmed, whole up to 72 characters,
// else its first 69 and "..."; "Delegated work" when there is none.
std::string delegation_card_label(std::string_view prompt);

// Runs the `pi_run` call; every failure is an outcome for the model.
tools::ToolOutcome delegate_to_cli(const StepContext& context, const llm::ToolCall& call,
                                   const DelegationServices& services);

}  // namespace brind::agent
