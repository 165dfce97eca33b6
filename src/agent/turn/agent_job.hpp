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
// winding down (a stop rolls files back, for instance) is queued behind it: otherwise the
// new job would throw away the undo record the old one is restoring from, and the old job's
// clean-up would race the new turn's. Every job runs on a thread of its own, so a turn, or a
// turn waiting for its predecessor, never holds a worker that stop, steer and answers need.

#include "agent/turn/agent_run.hpp"
#include "agent/turn/agent_services.hpp"
#include "agent/run/agent_turn.hpp"
#include "agent/turn/run_failure.hpp"
#include "llm/provider_errors.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brind::state {
class AppState;
}

namespace brind::agent {

// The refusal when the system cannot give a turn a thread of its own.
inline constexpr std::string_view k_no_turn_thread_text =
    "The turn could not be started: the system refused to start another thread. Close some programs and send "
    "the message again.";
// The `error` of a job whose wind-down failed before it could report the turn.
inline constexpr std::string_view k_wind_down_failed_text =
    "Something went wrong while this turn was finishing. Send the message again.";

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

// The hooks of the running program: the real run and key look-up, the release of the
// session's shared slots, and the desktop hand-back through `restore_after_computer_use`
// (none given: the desktop is left alone); the rest as far as built.
JobHooks default_job_hooks(std::function<void()> restore_after_computer_use = {});

// The message and failure code of a failed run (not a stop): the code tells the page what to
// offer the user; the message is the error's own text with upstream names scrubbed.
struct FailureReport {
    std::string message;
    RunFailure code = RunFailure::unknown;
    bool operator==(const FailureReport&) const = default;
};
FailureReport classify_run_failure(const llm::ProviderError& error, const AgentTurn& turn,
                                   const ProviderKeyLookup& provider_key);

// What one job works with. `stop` is the turn's own flag from RunRegistry::begin_run.
struct JobEnv {
    std::shared_ptr<AgentServices> services;
    std::shared_ptr<state::AppState> state;
    runtime::CancelToken stop;
    JobHooks hooks = default_job_hooks();
};

// Runs one turn to its end on the calling thread and reports it with exactly one outcome
// event, whatever the run or a wind-down hook does (a hook that throws is logged and the
// wind-down goes on); never throws. A turn whose flag is already raised when it begins was
// stopped while it waited for its predecessor: it has changed nothing, so it neither runs
// nor touches the undo record (which is still the previous turn's) and reports `cancelled`.
void run_job_turn(AgentTurn turn, const JobEnv& env) noexcept;

// Starts a named thread of its own for a job; false when none can be started.
using JobThreadStarter = std::function<bool(std::string name, std::function<void()> body)>;

// What run_agent_cmd needs to start a job.
struct TurnStart {
    std::shared_ptr<AgentServices> services;
    std::shared_ptr<state::AppState> state;
    JobHooks hooks = default_job_hooks();
    JobThreadStarter start_thread = [](std::string name, std::function<void()> body) {
        return runtime::spawn_thread(std::move(name), std::move(body));
    };
};

// Records the session as the latest, gives the turn a fresh stop flag (RunRegistry::begin_run;
// a stop from now on reaches this turn, even while it waits) and starts its job on a thread
// of its own, behind the session's previous job when that has not ended yet. Returns at
// once. Refused with k_no_turn_thread_text when no thread can be started; then the turn's
// entry is taken back, and the session's next turn still waits for the job before it.
Result<void> start_turn_job(AgentTurn turn, const TurnStart& start);

// Whether a job for the session is between its start and its last event.
bool turn_job_running(const std::string& session);

}  // namespace brind::agent
