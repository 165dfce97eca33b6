#pragma once
// The job of one turn: everything that happens once per turn around the agent run, and the
// start of that job for run_agent_cmd.
//
// Before the run it applies the chat side's rules to the turn, throws away the session's
// previous undo record and draws a run number; after it, whatever the outcome, it deals with
// the background commands the run left running, gives back the session's shared slots and
// the desktop, closes the session's run entry, hands back the steering messages the run
// never took (`steer_returned`) and reports the end as exactly one `completed`, `cancelled`
// or `error` event. Nobody waits for the job; everything it has to say goes out as events.
//
// One session runs one job at a time. A new turn for a session whose previous job is still
// winding down (a stop rolls files back, for instance) waits a little for it and is refused
// when it does not end in time: otherwise the new job would throw away the undo record the
// old one is restoring from, and the old job's clean-up would race the new turn's.

#include "agent/agent_run.hpp"
#include "agent/agent_services.hpp"
#include "agent/agent_turn.hpp"
#include "llm/provider_errors.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::state {
class AppState;
}

namespace brind::agent {

// How long a new turn waits for the session's previous job to finish winding down.
inline constexpr std::chrono::milliseconds k_previous_turn_wait{5000};
// The refusal when it does not.
inline constexpr std::string_view k_previous_turn_busy_text =
    "The previous turn of this chat is still finishing. Send the message again in a moment.";

// The model whose capacity failures get their own message.
inline constexpr std::string_view k_fusion_model = "brindlemarsh-fusion";
// The product gateway's provider id: a failure there is never blamed on the user's own key.
inline constexpr std::string_view k_gateway_provider = "brindlemarsh";

// A background command a run started and left running.
struct BackgroundCommand {
    std::string id;            // "job" and a number
    std::string command_line;
};

// The provider key look-up the failure classification uses.
using ProviderKeyLookup = std::function<std::optional<std::string>(std::string_view provider)>;

// The pieces of the job that belong to other parts of the program. An empty function means
// that part is not there (yet): nothing to collect, nothing to release.
struct JobHooks {
    // The agent run itself.
    std::function<llm::ProviderResult<RunResult>(const AgentTurn&, const RunEnv&)> run = run_agent;
    // The commands started by the run with this number whose process has not ended.
    std::function<std::vector<BackgroundCommand>(std::uint64_t run_number)> running_commands;
    // Kills one of those commands' process group and removes it from the table.
    std::function<void(const std::string& id)> end_command;
    // Gives back every shared slot (browser pane, desktop, Chrome) the session holds.
    std::function<void(const std::string& session)> release_leases;
    // Brings the desktop back after computer use, unless another chat is using it.
    std::function<void(const std::string& session)> restore_desktop;
    // The run checkpoint of a session in the checkpoints folder.
    std::function<Result<void>(const std::filesystem::path& dir, const std::string& session)> discard_checkpoint;
    std::function<Result<void>(const std::filesystem::path& dir, const std::string& session)> restore_checkpoint;
    // Whether the user has a key of their own for a provider.
    ProviderKeyLookup provider_key;
};

// The hooks of the running program: the real run and key look-up; the rest as far as built.
JobHooks default_job_hooks();

// The folder of the run checkpoints: "checkpoints" in the data folder.
std::filesystem::path checkpoints_dir();

// The message and failure code of a failed run (not a stop): the code tells the page what to
// offer the user ("busy", "stalled", "full", "too_long", "offline", "unknown",
// "key_refused", "signed_out", "no_credit", "provider_offline", "provider_error",
// "provider_empty"); the message is the error's own text with upstream names scrubbed.
struct FailureReport {
    std::string message;
    std::string code;
    bool operator==(const FailureReport&) const = default;
};
FailureReport classify_run_failure(const llm::ProviderError& error, const AgentTurn& turn,
                                   const ProviderKeyLookup& provider_key);

// What one job works with. `stop` is the turn's own flag from AppState::begin_run.
struct JobEnv {
    std::shared_ptr<AgentServices> services;
    std::shared_ptr<state::AppState> state;
    runtime::CancelToken stop;
    JobHooks hooks = default_job_hooks();
};

// Runs one turn to its end on the calling thread and reports it; never fails.
void run_job_turn(AgentTurn turn, const JobEnv& env);

// What run_agent_cmd needs to start a job.
struct TurnStart {
    std::shared_ptr<AgentServices> services;
    std::shared_ptr<state::AppState> state;
    JobHooks hooks = default_job_hooks();
    std::chrono::milliseconds previous_turn_wait = k_previous_turn_wait;
    std::function<void(std::function<void()>)> spawn = runtime::spawn;
};

// Waits (at most `previous_turn_wait`) until the session has no job, records it as the
// latest session, gives the turn a fresh stop flag (AppState::begin_run) and spawns its job.
// Refused with k_previous_turn_busy_text when the previous job does not end in time; then
// nothing has changed.
Result<void> start_turn_job(AgentTurn turn, const TurnStart& start);

// Whether a job for the session is between its start and its last event.
bool turn_job_running(const std::string& session);

}  // namespace brind::agent
