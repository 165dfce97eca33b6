#include "agent/agent_job.hpp"

#include "agent/event_emitter.hpp"
#include "llm/name_scrub.hpp"
#include "state/app_state.hpp"
#include "state/paths.hpp"
#include "state/providers.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <utility>

namespace brind::agent {

namespace {

using E = AgentEvent;

// The own message with which a stopped run ends.
constexpr std::string_view k_cancelled = "cancelled";

constexpr std::string_view k_busy_text = "All AI accounts are busy right now - please try again in a few minutes.";
constexpr std::string_view k_no_answer_text =
    "The model stopped without answering or doing the work. Send the message again, or break the task into "
    "smaller steps.";
constexpr std::string_view k_cut_before_start_text =
    "The reply was cut off before it could start, a few times in a row, so this request was stopped. Try again, "
    "or break the work into smaller steps.";
constexpr std::string_view k_silent_ten_minutes_text =
    "The model stopped responding: the connection stayed open but sent nothing for ten minutes. This run was "
    "stopped there. Send the message again, or break the task into smaller steps.";
constexpr std::string_view k_full_text =
    "The free model is at full capacity right now. Continue with another model, or try the free one again later.";

// Run numbers tie background commands to the run that started them; 0 is never drawn.
std::atomic<std::uint64_t> g_next_run_number{1};

// Sessions whose job has started and not yet sent its last event. Immortal: detached jobs
// may still be winding down while the process exits.
struct LiveJobs {
    std::mutex mutex;
    std::condition_variable ended;
    std::set<std::string> sessions;
};
LiveJobs& live_jobs() {
    static auto* jobs = new LiveJobs;
    return *jobs;
}

// A session's place in the live-jobs set, given back once, by release() or at the latest
// when the last copy goes.
class JobClaim {
public:
    explicit JobClaim(std::string session) : session_(std::move(session)) {}
    ~JobClaim() { release(); }
    JobClaim(const JobClaim&) = delete;
    JobClaim& operator=(const JobClaim&) = delete;

    void release() {
        if (released_.exchange(true)) return;
        LiveJobs& jobs = live_jobs();
        {
            std::lock_guard lock(jobs.mutex);
            jobs.sessions.erase(session_);
        }
        jobs.ended.notify_all();
    }

private:
    std::string session_;
    std::atomic<bool> released_{false};
};

Result<std::shared_ptr<JobClaim>> claim_session(const std::string& session, std::chrono::milliseconds wait) {
    LiveJobs& jobs = live_jobs();
    std::unique_lock lock(jobs.mutex);
    if (!jobs.ended.wait_for(lock, wait, [&] { return !jobs.sessions.contains(session); }))
        return fail(std::string(k_previous_turn_busy_text));
    jobs.sessions.insert(session);
    return std::make_shared<JobClaim>(session);
}

void emit(const JobEnv& env, std::string session, E::Body body) {
    if (!env.services || !env.services->events) return;
    emit_agent_event(*env.services->events, AgentEvent{.session_id = std::move(session), .body = std::move(body)});
}

// The chat side works without a project, custom mode or swarm; only a stored chat keeps
// its group.
void apply_side_rules(AgentTurn& turn) {
    const bool chat = turn.mode == AgentMode::Chat;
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
    if (!hooks.run) return std::unexpected(llm::ProviderError(Error("the agent run is not available")));
    // The wind-down below must happen whatever the run does, or the session would stay
    // registered (and unstoppable) for good.
    try {
        return hooks.run(turn, env);
    } catch (const std::exception& e) {
        return std::unexpected(llm::ProviderError(Error(e.what())));
    }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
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
               " background command(s) the run left running: " + join(described, ", ") + ".";
    } else {
        text = "Still running for preview: " + join(described, ", ") + ". command_stop ends one.";
    }
    emit(env, session, E::Notice{std::move(text)});
}

// A stopped turn is rolled back so that Stop also undoes the files it changed.
void roll_back_stopped_turn(const JobEnv& env, const std::string& session) {
    const auto dir = checkpoints_dir();
    Result<void> restored = env.hooks.restore_checkpoint ? env.hooks.restore_checkpoint(dir, session) : Result<void>();
    if (restored) {
        if (env.hooks.discard_checkpoint) (void)env.hooks.discard_checkpoint(dir, session);
        return;
    }
    emit(env, session,
         E::Notice{"Undo after Stop is incomplete: " + restored.error().message() +
                   ". Close what has the file open, then run /rewind before your next message - a new message "
                   "starts a fresh undo record."});
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> pieces) {
    return std::any_of(pieces.begin(), pieces.end(), [&](std::string_view p) { return text.contains(p); });
}

}  // namespace

JobHooks default_job_hooks() {
    JobHooks hooks;
    hooks.run = run_agent;
    hooks.provider_key = [](std::string_view provider) { return state::resolve_provider_key(provider); };
    // Background commands, leases, computer use and run checkpoints join here as they are built.
    return hooks;
}

std::filesystem::path checkpoints_dir() { return state::app_data_dir() / "checkpoints"; }

FailureReport classify_run_failure(const llm::ProviderError& error, const AgentTurn& turn,
                                   const ProviderKeyLookup& provider_key) {
    const std::string& own = error.message();
    const std::string full = text::ascii_lower(error.long_form());
    const llm::Transient* transient = error.transient();

    if (turn.model && *turn.model == k_fusion_model &&
        (own == k_busy_text || own.contains("no free model is available")))
        return {std::string(k_full_text), "full"};

    // Failures of a provider the user chose with their own key are theirs to look into, not
    // the app's; the page offers different ways out for them.
    const bool own_key = turn.provider && *turn.provider != k_gateway_provider && provider_key &&
                         provider_key(*turn.provider).has_value();

    std::string code;
    if (own == k_busy_text) {
        code = "busy";
    } else if (own == k_no_answer_text || own == k_cut_before_start_text || own == k_silent_ten_minutes_text) {
        code = "stalled";
    } else if (transient && transient->key_rejected) {
        code = own_key ? "key_refused" : "signed_out";
    } else if (transient && transient->account_exhausted && own_key) {
        code = "no_credit";
    } else if (transient && (transient->stream_cut || transient->silent)) {
        code = "stalled";
    } else if (contains_any(full, {"context length", "context_length", "context window", "maximum context",
                                   "too many tokens", "prompt is too long"})) {
        code = "too_long";
    } else if (contains_any(full, {"could not be sent", "error sending request", "dns error", "connection refused",
                                   "connection reset", "timed out"})) {
        code = "offline";
    } else if (full.contains("no data for")) {
        code = "stalled";
    } else if (transient || contains_any(full, {"(429)", "overloaded"})) {
        code = "busy";
    } else {
        code = "unknown";
    }

    if (own_key) {
        if (code == "busy" || code == "unknown") {
            code = "provider_error";
        } else if (code == "offline") {
            code = "provider_offline";
        } else if (code == "stalled") {
            if (transient && transient->stream_cut)
                code = "provider_error";
            else if (own == k_no_answer_text)
                code = "provider_empty";
        }
    }
    return {llm::scrub_vendor_names(own, {}), std::move(code)};
}

void run_job_turn(AgentTurn turn, const JobEnv& env) {
    apply_side_rules(turn);
    const std::string session = turn.session_id;

    // Each turn starts a fresh undo record; a stale one that cannot be removed is no reason
    // to refuse the turn.
    if (env.hooks.discard_checkpoint) (void)env.hooks.discard_checkpoint(checkpoints_dir(), session);

    const std::uint64_t run_number = g_next_run_number.fetch_add(1);
    const RunEnv run_env{.services = env.services, .app_state = env.state, .stop = env.stop, .run_number = run_number};
    auto result = run_guarded(env.hooks, turn, run_env);

    const bool stopped = !result && result.error().message() == k_cancelled;
    settle_background_commands(env, session, run_number, !result || result->partial);
    if (env.hooks.release_leases) env.hooks.release_leases(session);
    if (env.hooks.restore_desktop) env.hooks.restore_desktop(session);

    // Only this turn's own entry is closed: a later turn of the session keeps its flag.
    std::vector<state::SteerMessage> untaken;
    if (env.state) untaken = env.state->finish_run(session, env.stop);
    for (auto& m : untaken) emit(env, session, E::SteerReturned{std::move(m.id)});

    if (result) {
        auto exemptions = llm::lookup_secrecy_exemptions(session);
        emit(env, session, E::Completed{llm::scrub_vendor_names(result->summary, exemptions), result->partial});
    } else if (stopped) {
        roll_back_stopped_turn(env, session);
        emit(env, session, E::Cancelled{0});
    } else {
        FailureReport report = classify_run_failure(result.error(), turn, env.hooks.provider_key);
        emit(env, session, E::Error{std::move(report.message), std::move(report.code)});
    }
    llm::clear_secrecy_exemptions(session);
}

Result<void> start_turn_job(AgentTurn turn, const TurnStart& start) {
    if (!start.state || !start.services) return fail("The agent is not set up yet.");
    auto claim = TRY(claim_session(turn.session_id, start.previous_turn_wait));
    start.state->set_last_session(turn.session_id);
    JobEnv env{.services = start.services,
               .state = start.state,
               .stop = start.state->begin_run(turn.session_id),
               .hooks = start.hooks};
    start.spawn([turn = std::move(turn), env = std::move(env), claim]() mutable {
        run_job_turn(std::move(turn), env);
        claim->release();
    });
    return {};
}

bool turn_job_running(const std::string& session) {
    LiveJobs& jobs = live_jobs();
    std::lock_guard lock(jobs.mutex);
    return jobs.sessions.contains(session);
}

}  // namespace brind::agent
