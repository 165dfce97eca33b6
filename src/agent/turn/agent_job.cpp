#include "agent/turn/agent_job.hpp"

#include "agent/events/event_emitter.hpp"
#include "agent/step/model_call.hpp"
#include "agent/step/step_loop.hpp"
#include "jobs/background_jobs.hpp"
#include "llm/name_scrub.hpp"
#include "state/app_state.hpp"
#include "state/paths.hpp"
#include "state/providers.hpp"
#include "threads/run_checkpoint.hpp"
#include "tools/dispatch/leases.hpp"
#include "platform/http.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <cstdio>
#include <map>
#include <utility>

namespace brind::agent {

namespace {

using E = AgentEvent;

constexpr std::string_view k_full_text =
    "The free model is at full capacity right now. Continue with another model, or try the free one again later.";

// Run numbers tie background commands to the run that started them; 0 is never drawn.
std::atomic<std::uint64_t> g_next_run_number{1};

// The end of one job, which the session's next job waits for. A job that could not start
// ends at once but keeps its link to the job before it, so the next one still waits for that.
class JobGate {
public:
    explicit JobGate(std::shared_ptr<JobGate> before) : before_(std::move(before)) {}

    // Blocks until this job and every earlier job of the session have ended.
    void wait_ended() {
        std::shared_ptr<JobGate> before;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return ended_; });
            before = before_;
        }
        if (before) before->wait_ended();
    }
    // Called by the job itself before it begins: afterwards nothing earlier is left.
    void wait_for_earlier_jobs() {
        std::shared_ptr<JobGate> before;
        {
            std::lock_guard lock(mutex_);
            before = std::move(before_);
        }
        if (before) before->wait_ended();
    }
    void end() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        cv_.notify_all();
    }
    bool ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    // The job this one waits for; null once it has waited.
    std::shared_ptr<JobGate> before() const {
        std::lock_guard lock(mutex_);
        return before_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool ended_ = false;
    std::shared_ptr<JobGate> before_;
};

// The latest job of every session that has one. Immortal: detached jobs may still be winding
// down while the process exits.
struct LiveJobs {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<JobGate>> latest;
};
LiveJobs& live_jobs() {
    static auto* jobs = new LiveJobs;
    return *jobs;
}

// Queues a job behind the session's latest one and returns its gate.
std::shared_ptr<JobGate> queue_job(const std::string& session) {
    LiveJobs& jobs = live_jobs();
    std::lock_guard lock(jobs.mutex);
    std::shared_ptr<JobGate>& latest = jobs.latest[session];
    latest = std::make_shared<JobGate>(latest);
    return latest;
}

void end_job(const std::string& session, const std::shared_ptr<JobGate>& gate) {
    LiveJobs& jobs = live_jobs();
    {
        std::lock_guard lock(jobs.mutex);
        auto it = jobs.latest.find(session);
        if (it != jobs.latest.end() && it->second == gate) jobs.latest.erase(it);
    }
    gate->end();
}

// A job that never started: the session's latest job is again the one before it, so that
// the next job still waits for that one.
void withdraw_job(const std::string& session, const std::shared_ptr<JobGate>& gate) {
    LiveJobs& jobs = live_jobs();
    {
        std::lock_guard lock(jobs.mutex);
        auto it = jobs.latest.find(session);
        if (it != jobs.latest.end() && it->second == gate) {
            if (auto before = gate->before(); before && !before->ended())
                it->second = std::move(before);
            else
                jobs.latest.erase(it);
        }
    }
    gate->end();
}

// Runs one piece of the wind-down; a piece that throws is logged and the wind-down goes on,
// so the session is always closed and the turn always reported.
template <typename F>
void wind_down_step(std::string_view what, F&& step) noexcept {
    try {
        step();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "turn wind-down: %.*s failed: %s\n", static_cast<int>(what.size()), what.data(),
                     e.what());
    } catch (...) {
        std::fprintf(stderr, "turn wind-down: %.*s failed\n", static_cast<int>(what.size()), what.data());
    }
}

void emit(const JobEnv& env, std::string session, E::Body body) {
    if (!env.services || !env.services->events) return;
    emit_agent_event(*env.services->events, AgentEvent{.session_id = std::move(session), .body = std::move(body)});
}

// The chat side works without a project, custom mode or swarm; only a stored chat keeps
// its group.
void apply_side_rules(AgentTurn& turn) {
    const bool chat = turn.mode == AgentMode::chat;
    if (chat) {
        turn.project.reset();
        turn.scoped = true;
        turn.custom_mode_name.reset();
        turn.custom_mode_instructions.reset();
        turn.swarm = false;
    }
    if (!chat || turn.ephemeral) turn.chat_group.reset();
}

llm::ProviderResult<RunResult> run_guarded(const JobHooks& hooks, const AgentTurn& turn, const RunEnv& env) {
    if (!hooks.run) return fail("the agent run is not available");
    // The wind-down below must happen whatever the run does, or the session would stay
    // registered (and unstoppable) for good.
    try {
        return hooks.run(turn, env);
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("the agent run failed unexpectedly");
    }
}

// Commands a run left running keep serving a preview after a finished turn; after a failed
// or cut-short one nobody is looking at them, so they are ended.
void settle_background_commands(const JobEnv& env, const std::string& session, std::uint64_t run_number,
                                bool end_them) {
    if (!env.hooks.running_commands) return;
    std::vector<BackgroundCommand> commands = env.hooks.running_commands(run_number);
    if (commands.empty()) return;
    std::sort(commands.begin(), commands.end(),
              [](const BackgroundCommand& a, const BackgroundCommand& b) { return a.id < b.id; });
    std::vector<std::string> described;
    described.reserve(commands.size());
    for (const auto& c : commands) described.push_back(c.id + " \u2014 " + c.command_line);
    std::string text;
    if (end_them) {
        if (env.hooks.end_command)
            for (const auto& c : commands) env.hooks.end_command(c.id);
        text = "Stopped " + std::to_string(commands.size()) +
               " background command(s) the run left running: " + text::join(described, ", ") + ".";
    } else {
        text = "Still running so that you can try it: " + text::join(described, ", ") +
               ". Ask the agent to stop it when you are done.";
    }
    emit(env, session, E::Notice{std::move(text)});
}

// A stopped turn is rolled back so that Stop also undoes the files it changed.
void roll_back_stopped_turn(const JobEnv& env, const std::string& session) {
    // Without a data folder the turn recorded nothing to roll back.
    if (!env.services || !env.services->data_dir) return;
    const auto dir = threads::checkpoints_dir(*env.services->data_dir);
    Result<void> restored = env.hooks.restore_checkpoint ? env.hooks.restore_checkpoint(dir, session) : Result<void>();
    if (!restored) {
        emit(env, session,
             E::Notice{"Undo after Stop is incomplete: " + restored.error().message() +
                       ". Close what has the file open, then run /rewind before your next message - a new "
                       "message starts a fresh undo record."});
        return;
    }
    if (env.hooks.discard_checkpoint) (void)env.hooks.discard_checkpoint(dir, session);
}

// The code of a failure before the key's owner is taken into account. `own` is the error's
// own message, `full` its whole chain lower-cased.
RunFailure failure_code(const std::string& own, const std::string& full, const llm::Transient* transient,
                        bool own_key) {
    if (own == k_all_busy_error) return RunFailure::busy;
    if (own == k_model_stopped_error || own == k_repeated_cut_error || own == k_silent_error)
        return RunFailure::stalled;
    if (transient && transient->key_rejected) return own_key ? RunFailure::key_refused : RunFailure::signed_out;
    if (transient && transient->account_exhausted && own_key) return RunFailure::no_credit;
    if (transient && (transient->stream_cut || transient->silent)) return RunFailure::stalled;
    if (text::contains_any(full, {"context length", "context_length", "context window", "maximum context",
                            "too many tokens", "prompt is too long"}))
        return RunFailure::too_long;
    if (text::contains_any(full, {"could not be sent", "error sending request", "dns error", "connection refused",
                            "connection reset", "timed out"}))
        return RunFailure::offline;
    if (full.contains("no data for")) return RunFailure::stalled;
    if (transient || text::contains_any(full, {"(429)", "overloaded"})) return RunFailure::busy;
    return RunFailure::unknown;
}

// Failures of a provider the user chose with their own key are theirs to look into, not
// the app's; the page offers different ways out for them.
RunFailure own_key_failure_code(RunFailure code, const std::string& own, const llm::Transient* transient) {
    switch (code) {
        case RunFailure::busy:
        case RunFailure::unknown: return RunFailure::provider_error;
        case RunFailure::offline: return RunFailure::provider_offline;
        case RunFailure::stalled:
            if (transient && transient->stream_cut) return RunFailure::provider_error;
            if (own == k_model_stopped_error) return RunFailure::provider_empty;
            return code;
        default: return code;
    }
}

}  // namespace

JobHooks default_job_hooks(std::function<void()> restore_after_computer_use) {
    JobHooks hooks;
    hooks.run = run_agent;
    hooks.provider_key = [](std::string_view provider) { return state::resolve_provider_key(provider); };
    hooks.release_leases = [](const std::string& session) { tools::clear_session_leases(session); };
    // The session's own slots are gone by now, so this only asks whether another chat still
    // drives the desktop.
    if (restore_after_computer_use)
        hooks.restore_desktop = [restore = std::move(restore_after_computer_use)](const std::string& session) {
            if (!tools::desktop_lease_busy(session)) restore();
        };
    hooks.discard_checkpoint = [](const std::filesystem::path& dir, const std::string& session) {
        return threads::discard_run_checkpoint(dir, session);
    };
    hooks.restore_checkpoint = [](const std::filesystem::path& dir, const std::string& session) -> Result<void> {
        auto restored = threads::restore_run_checkpoint(dir, session);
        if (!restored) return fail(std::move(restored).error());
        return {};
    };
    hooks.running_commands = [](std::uint64_t run_number) {
        std::vector<BackgroundCommand> commands;
        for (auto& [id, line] : jobs::running_jobs_of_run(run_number))
            commands.push_back({std::move(id), std::move(line)});
        return commands;
    };
    hooks.end_command = [](const std::string& id) { jobs::end_background_job(id); };
    return hooks;
}

FailureReport classify_run_failure(const llm::ProviderError& error, const AgentTurn& turn,
                                   const ProviderKeyLookup& provider_key) {
    const std::string& own = error.message();
    // The free rotation's capacity failures get their own message.
    if (turn.model && *turn.model == state::k_fusion_model &&
        (own == k_all_busy_error || own.contains("no free model is available")))
        return {std::string(k_full_text), RunFailure::full};

    // A failure on the gateway is never blamed on the user's own key.
    const bool own_key = turn.provider && *turn.provider != state::k_gateway_provider && provider_key &&
                         provider_key(*turn.provider).has_value();
    const std::string full = text::ascii_lower(error.long_form());
    const RunFailure code = failure_code(own, full, error.transient(), own_key);
    return {llm::scrub_vendor_names(own, {}), own_key ? own_key_failure_code(code, own, error.transient()) : code};
}

namespace {

// Closes the session's run entry and sends the outcome once. Whatever happens after the run,
// the scope's end still closes the entry and, when no outcome went out, sends an `error`.
class TurnEnd {
public:
    TurnEnd(const JobEnv& env, std::string session) : env_(env), session_(std::move(session)) {}
    TurnEnd(const TurnEnd&) = delete;
    TurnEnd& operator=(const TurnEnd&) = delete;
    ~TurnEnd() {
        if (!reported_)
            wind_down_step("the last report", [&] {
                report(E::Error{std::string(k_wind_down_failed_text), std::string(run_failure_name(RunFailure::unknown))});
            });
        wind_down_step("clearing the name exemptions", [&] { llm::clear_secrecy_exemptions(session_); });
    }

    // Only this turn's own entry is closed: a later turn of the session keeps its flag.
    // Messages the run never took go back to the page first.
    void close_session() {
        if (closed_) return;
        closed_ = true;
        std::vector<SteerMessage> untaken;
        if (env_.services && env_.services->runs) untaken = env_.services->runs->finish_run(session_, env_.stop);
        for (auto& m : untaken) emit(env_, session_, E::SteerReturned{std::move(m.id)});
    }
    void report(E::Body outcome) {
        close_session();
        reported_ = true;
        emit(env_, session_, std::move(outcome));
    }

private:
    const JobEnv& env_;
    std::string session_;
    bool closed_ = false;
    bool reported_ = false;
};

// Each turn starts a fresh undo record; a stale one that cannot be removed is no reason to
// refuse the turn.
void discard_undo_record(const JobEnv& env, const std::string& session) {
    if (!env.hooks.discard_checkpoint || !env.services || !env.services->data_dir) return;
    wind_down_step("discarding the undo record", [&] {
        (void)env.hooks.discard_checkpoint(threads::checkpoints_dir(*env.services->data_dir), session);
    });
}

// What the run recorded a line at a time is folded into one file once the run is over.
void compact_undo_record(const JobEnv& env, const std::string& session) {
    if (!env.services || !env.services->data_dir) return;
    wind_down_step("compacting the undo record", [&] {
        (void)threads::compact_run_checkpoint(threads::checkpoints_dir(*env.services->data_dir), session);
    });
}

// What the run left behind that only the session held: background commands, shared slots,
// the desktop.
void settle_after_run(const JobEnv& env, const std::string& session, std::uint64_t run_number,
                      bool end_background_commands) {
    wind_down_step("settling background commands",
                   [&] { settle_background_commands(env, session, run_number, end_background_commands); });
    if (env.hooks.release_leases) wind_down_step("releasing leases", [&] { env.hooks.release_leases(session); });
    if (env.hooks.restore_desktop) wind_down_step("restoring the desktop", [&] { env.hooks.restore_desktop(session); });
}

// The turn's one outcome event; a stopped turn is rolled back first.
E::Body turn_outcome(const llm::ProviderResult<RunResult>& result, const AgentTurn& turn, const JobEnv& env) {
    const std::string& session = turn.session_id;
    if (result) {
        auto exemptions = llm::lookup_secrecy_exemptions(session);
        return E::Completed{llm::scrub_vendor_names(result->summary, exemptions), result->partial};
    }
    if (result.error().message() == http::k_cancelled) {
        wind_down_step("rolling back", [&] { roll_back_stopped_turn(env, session); });
        return E::Cancelled{0};
    }
    FailureReport report = classify_run_failure(result.error(), turn, env.hooks.provider_key);
    return E::Error{std::move(report.message), std::string(run_failure_name(report.code))};
}

void run_started_turn(const AgentTurn& turn, const JobEnv& env, TurnEnd& end) {
    const std::string& session = turn.session_id;
    discard_undo_record(env, session);

    const std::uint64_t run_number = g_next_run_number.fetch_add(1);
    const RunEnv run_env{.services = env.services, .app_state = env.state, .stop = env.stop, .run_number = run_number};
    const auto result = run_guarded(env.hooks, turn, run_env);

    compact_undo_record(env, session);
    settle_after_run(env, session, run_number, !result || result->partial);
    end.close_session();
    end.report(turn_outcome(result, turn, env));
}

}  // namespace

void run_job_turn(AgentTurn turn, const JobEnv& env) noexcept {
    wind_down_step("the turn", [&] {
        apply_side_rules(turn);
        TurnEnd end(env, turn.session_id);
        if (env.stop && env.stop->raised()) {
            end.report(E::Cancelled{0});
            return;
        }
        run_started_turn(turn, env, end);
    });
}

Result<void> start_turn_job(AgentTurn turn, const TurnStart& start) {
    if (!start.state || !start.services || !start.services->runs) return fail("The agent is not set up yet.");
    const std::string session = turn.session_id;
    start.services->runs->set_last_session(session);
    JobEnv env{.services = start.services, .state = start.state, .stop = start.services->runs->begin_run(session),
               .hooks = start.hooks};
    std::shared_ptr<JobGate> gate = queue_job(session);
    auto stop = env.stop;
    const bool started = start.start_thread("brind-turn", [turn = std::move(turn), env = std::move(env), gate]() mutable {
        const std::string session = turn.session_id;
        gate->wait_for_earlier_jobs();
        run_job_turn(std::move(turn), env);
        end_job(session, gate);
    });
    if (!started) {
        (void)start.services->runs->finish_run(session, stop);
        withdraw_job(session, gate);
        return fail(std::string(k_no_turn_thread_text));
    }
    return {};
}

bool turn_job_running(const std::string& session) {
    LiveJobs& jobs = live_jobs();
    std::lock_guard lock(jobs.mutex);
    auto it = jobs.latest.find(session);
    return it != jobs.latest.end() && !it->second->ended();
}

}  // namespace brind::agent
