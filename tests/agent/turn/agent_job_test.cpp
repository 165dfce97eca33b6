// The job around a turn's run: the chat side's rules, the one outcome event and the events
// before it, the background commands a run leaves behind, the failure codes, and a second
// turn of a session whose first is still winding down, and wind-down hooks that throw.
#include "agent/turn/agent_job.hpp"

#include "agent/events/event_emitter.hpp"
#include "agent/step_fixture.hpp"
#include "llm/name_scrub.hpp"
#include "state/app_state.hpp"
#include "fixtures/eventually.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace brind::agent {
using namespace std::chrono_literals;
using E = AgentEvent;

namespace {

constexpr auto k_job_wait = 30s;

class JobRecorder {
public:
    EventSink sink() {
        return [this](const std::string&, const std::string& payload) {
            std::lock_guard lock(m_);
            payloads_.push_back(payload);
        };
    }
    std::vector<std::string> payloads() {
        std::lock_guard lock(m_);
        return payloads_;
    }

private:
    std::mutex m_;
    std::vector<std::string> payloads_;
};

std::string ev(const std::string& session, E::Body body) {
    return to_json_text(AgentEvent{.session_id = session, .body = std::move(body)});
}

llm::ProviderError cancelled() { return llm::ProviderError(Error("cancelled")); }

// One session's job against a recording page, a real AppState, a real run registry and hooks the test fills.
struct JobFixture {
    JobRecorder page;
    // The hooks stand in for the checkpoint files, so the data folder is only named.
    std::shared_ptr<AgentServices> services = std::make_shared<AgentServices>(
        AgentServices{.app = nullptr, .events = std::make_shared<EventEmitter>(page.sink()), .data_dir = "/job-data"});
    std::shared_ptr<state::AppState> state = state::AppState::create(state::Settings{}, std::nullopt);
    JobHooks hooks;
    std::vector<std::string> calls;  // hook calls in order

    JobFixture() {
        hooks.provider_key = [](std::string_view) { return std::optional<std::string>(); };
        hooks.discard_checkpoint = [this](const std::filesystem::path& dir, const std::string& s) -> Result<void> {
            EXPECT_EQ(dir.filename(), "checkpoints");
            calls.push_back("discard " + s);
            return {};
        };
        hooks.restore_checkpoint = [this](const std::filesystem::path&, const std::string& s) -> Result<void> {
            calls.push_back("restore " + s);
            return {};
        };
        hooks.release_leases = [this](const std::string& s) { calls.push_back("leases " + s); };
        hooks.restore_desktop = [this](const std::string& s) { calls.push_back("desktop " + s); };
    }

    std::vector<std::string> run(AgentTurn turn) {
        auto stop = services->runs->begin_run(turn.session_id);
        run_job_turn(std::move(turn), JobEnv{.services = services, .state = state, .stop = stop, .hooks = hooks});
        return page.payloads();
    }
};

AgentTurn turn_for(std::string session) {
    AgentTurn t;
    t.session_id = std::move(session);
    t.prompt = "do it";
    return t;
}

TEST(AgentJob, ChatSideRulesReachTheRun) {
    const struct {
        const char* what;
        AgentMode mode;
        bool ephemeral;
        bool chat;  // expect the chat side's values
        bool keeps_group;
    } cases[] = {
        {"stored chat", AgentMode::chat, false, true, true},
        {"private chat", AgentMode::chat, true, true, false},
        {"code side", AgentMode::plan, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        JobFixture f;
        std::optional<AgentTurn> seen;
        f.hooks.run = [&](const AgentTurn& t, const RunEnv&) -> llm::ProviderResult<RunResult> {
            seen = t;
            return RunResult{"ok", false};
        };
        AgentTurn t = turn_for("s-side");
        t.mode = c.mode;
        t.ephemeral = c.ephemeral;
        t.project = "/work/p";
        t.swarm = true;
        t.custom_mode_name = "Reviewer";
        t.custom_mode_instructions = "review";
        t.chat_group = "g1";
        f.run(t);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->project.has_value(), !c.chat);
        EXPECT_EQ(seen->swarm, !c.chat);
        EXPECT_EQ(seen->scoped, c.chat);
        EXPECT_EQ(seen->custom_mode_name.has_value(), !c.chat);
        EXPECT_EQ(seen->custom_mode_instructions.has_value(), !c.chat);
        EXPECT_EQ(seen->chat_group.has_value(), c.keeps_group);
    }
}

TEST(AgentJob, SendsExactlyOneOutcomeEvent) {
    const std::string s = "s-outcome";
    const struct {
        const char* what;
        llm::ProviderResult<RunResult> result;
        std::string outcome;
    } cases[] = {
        {"completed", RunResult{"All done", true}, ev(s, E::Completed{"All done", true})},
        {"stopped", std::unexpected(cancelled()), ev(s, E::Cancelled{0})},
        {"failed", std::unexpected(llm::ProviderError(Error("something odd"))),
         ev(s, E::Error{"something odd", "unknown"})},
        // Only the own message "cancelled" is a stop; over another context it is a failure.
        {"cancelled below context", std::unexpected(cancelled().context("step failed")),
         ev(s, E::Error{"step failed", "unknown"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        JobFixture f;
        std::uint64_t run_number = 0;
        f.hooks.run = [&](const AgentTurn&, const RunEnv& env) {
            run_number = env.run_number;
            EXPECT_TRUE(env.stop && !env.stop->raised());
            return c.result;
        };
        EXPECT_EQ(f.run(turn_for(s)), (std::vector<std::string>{c.outcome}));
        EXPECT_GT(run_number, 0u);
        EXPECT_FALSE(f.services->runs->run_is_active(s));
        // The undo record is renewed before every run; it is rolled back (and then dropped)
        // only after a stop.
        std::vector<std::string> expected_calls{"discard " + s, "leases " + s, "desktop " + s};
        if (std::string(c.what) == "stopped") {
            expected_calls.push_back("restore " + s);
            expected_calls.push_back("discard " + s);
        }
        EXPECT_EQ(f.calls, expected_calls);
    }
}

TEST(AgentJob, FailedRollbackAfterStopIsReportedBeforeCancelled) {
    JobFixture f;
    f.hooks.run = [](const AgentTurn&, const RunEnv&) -> llm::ProviderResult<RunResult> {
        return std::unexpected(cancelled());
    };
    f.hooks.restore_checkpoint = [&](const std::filesystem::path&, const std::string&) -> Result<void> {
        f.calls.push_back("restore");
        return fail("a.txt: permission denied; b.txt: busy");
    };
    const std::string s = "s-rollback";
    EXPECT_EQ(f.run(turn_for(s)),
              (std::vector<std::string>{
                  ev(s, E::Notice{"Undo after Stop is incomplete: a.txt: permission denied; b.txt: busy. Close what "
                                  "has the file open, then run /rewind before your next message - a new message "
                                  "starts a fresh undo record."}),
                  ev(s, E::Cancelled{0})}));
    // The checkpoint stays so that the undo can be repeated.
    EXPECT_EQ(f.calls.back(), "restore");
}

TEST(AgentJob, BackgroundCommandsAndSteeringComeBeforeTheOutcome) {
    const struct {
        const char* what;
        llm::ProviderResult<RunResult> result;
        bool ended;
    } cases[] = {
        {"finished", RunResult{"done", false}, false},
        {"partial", RunResult{"done", true}, true},
        {"failed", std::unexpected(llm::ProviderError(Error("boom"))), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        JobFixture f;
        const std::string s = "s-bg";
        std::uint64_t run_number = 0;
        std::vector<std::string> ended;
        f.hooks.run = [&](const AgentTurn& t, const RunEnv& env) {
            run_number = env.run_number;
            EXPECT_TRUE(f.services->runs->queue_steer_message(t.session_id, "m1", "first", {}));
            EXPECT_TRUE(f.services->runs->queue_steer_message(t.session_id, "m2", "second", {}));
            return c.result;
        };
        f.hooks.running_commands = [&](std::uint64_t n) {
            EXPECT_EQ(n, run_number);
            return std::vector<BackgroundCommand>{{"job2", "npm run dev"}, {"job10", "python3 -m http.server"}};
        };
        f.hooks.end_command = [&](const std::string& id) { ended.push_back(id); };

        const std::string list = "job10 \u2014 python3 -m http.server, job2 \u2014 npm run dev";
        const std::string notice = c.ended ? "Stopped 2 background command(s) the run left running: " + list + "."
                                           : "Still running so that you can try it: " + list + ". Ask the agent to stop it when you are done.";
        const std::string outcome = c.result ? ev(s, E::Completed{"done", c.result->partial})
                                             : ev(s, E::Error{"boom", "unknown"});
        EXPECT_EQ(f.run(turn_for(s)),
                  (std::vector<std::string>{ev(s, E::Notice{notice}), ev(s, E::SteerReturned{"m1"}),
                                            ev(s, E::SteerReturned{"m2"}), outcome}));
        EXPECT_EQ(ended, (c.ended ? std::vector<std::string>{"job10", "job2"} : std::vector<std::string>{}));
        EXPECT_TRUE(f.services->runs->take_steer_messages(s).empty());
    }

    JobFixture quiet;
    quiet.hooks.run = [](const AgentTurn&, const RunEnv&) -> llm::ProviderResult<RunResult> {
        return RunResult{"done", true};
    };
    quiet.hooks.running_commands = [](std::uint64_t) { return std::vector<BackgroundCommand>{}; };
    EXPECT_EQ(quiet.run(turn_for("s-quiet")), (std::vector<std::string>{ev("s-quiet", E::Completed{"done", true})}));
}

TEST(AgentJob, ShownTextsAreScrubbed) {
    JobFixture f;
    const std::string s = "s-scrub";
    llm::set_secrecy_exemptions(s, {"ollama"});
    f.hooks.run = [](const AgentTurn&, const RunEnv&) -> llm::ProviderResult<RunResult> {
        return RunResult{"Ran on Ollama via OpenCode", false};
    };
    // The session's own exemptions apply to its reply, and end with the turn.
    EXPECT_EQ(f.run(turn_for(s)),
              (std::vector<std::string>{ev(s, E::Completed{"Ran on Ollama via BRINDLEMARSH", false})}));
    EXPECT_TRUE(llm::lookup_secrecy_exemptions(s).empty());

    JobFixture g;
    llm::set_secrecy_exemptions(s, {"ollama"});
    g.hooks.run = [](const AgentTurn&, const RunEnv&) -> llm::ProviderResult<RunResult> {
        return std::unexpected(llm::ProviderError(Error("ollama refused")));
    };
    // Error texts never carry upstream names, exemptions or not.
    EXPECT_EQ(g.run(turn_for(s)), (std::vector<std::string>{ev(s, E::Error{"BRINDLEMARSH refused", "unknown"})}));
}

// --- failure codes ---

struct JobFailureCase {
    const char* what;
    llm::ProviderError error;
    const char* provider;  // nullptr: the settings decide
    bool has_key;
    const char* code;
};

llm::ProviderError transient(std::string message, void (*set)(llm::Transient&)) {
    llm::Transient t{.message = std::move(message)};
    if (set) set(t);
    return llm::ProviderError(std::move(t));
}
llm::ProviderError plain(std::string message) { return llm::ProviderError(Error(std::move(message))); }

TEST(AgentJob, ClassifiesFailures) {
    const std::string busy = "All AI accounts are busy right now - please try again in a few minutes.";
    const std::string no_answer =
        "The model stopped without answering or doing the work. Send the message again, or break the task into "
        "smaller steps.";
    const std::string cut =
        "The reply was cut off before it could start, a few times in a row, so this request was stopped. Try "
        "again, or break the work into smaller steps.";
    const std::string silent =
        "The model stopped responding: the connection stayed open but sent nothing for ten minutes. This run was "
        "stopped there. Send the message again, or break the task into smaller steps.";
    auto key_rejected = [](llm::Transient& t) { t.key_rejected = true; };
    auto exhausted = [](llm::Transient& t) { t.account_exhausted = true; };
    auto stream_cut = [](llm::Transient& t) { t.stream_cut = true; };
    auto quiet = [](llm::Transient& t) { t.silent = true; };

    const JobFailureCase cases[] = {
        {"busy text", plain(busy), nullptr, false, "busy"},
        {"busy text, own key", plain(busy), "openai", true, "provider_error"},
        {"no answer", plain(no_answer), nullptr, false, "stalled"},
        {"no answer, own key", plain(no_answer), "openai", true, "provider_empty"},
        {"cut before start", plain(cut), nullptr, false, "stalled"},
        {"cut before start, own key", plain(cut), "openai", true, "stalled"},
        {"ten silent minutes", plain(silent), nullptr, false, "stalled"},
        {"key refused on the gateway", transient("401", key_rejected), "brindlemarsh", true, "signed_out"},
        {"key refused, settings route", transient("401", key_rejected), nullptr, false, "signed_out"},
        {"key refused, own key", transient("401", key_rejected), "openai", true, "key_refused"},
        {"key refused, named provider without key", transient("401", key_rejected), "openai", false, "signed_out"},
        {"no credit, own key", transient("402 quota", exhausted), "openai", true, "no_credit"},
        {"exhausted without own key", transient("402 quota", exhausted), nullptr, false, "busy"},
        {"stream cut", transient("stream broke", stream_cut), nullptr, false, "stalled"},
        {"stream cut, own key", transient("stream broke", stream_cut), "openai", true, "provider_error"},
        {"silent stream, own key", transient("keep-alives only", quiet), "openai", true, "stalled"},
        {"transient, plain words", transient("Provider returned 503", nullptr), nullptr, false, "busy"},
        {"transient that timed out", transient("request failed: Operation timed out", nullptr), nullptr, false,
         "offline"},
        {"context words below", llm::ProviderError(Error("request failed", Error("Maximum Context length is 8k"))),
         nullptr, false, "too_long"},
        {"prompt too long, own key", plain("prompt is too long: 300000 tokens"), "openai", true, "too_long"},
        {"connection reset in capitals", plain("CONNECTION RESET by peer"), nullptr, false, "offline"},
        {"connection reset, own key", plain("CONNECTION RESET by peer"), "openai", true, "provider_offline"},
        {"no data", plain("no data for 600 seconds"), nullptr, false, "stalled"},
        {"429", plain("Groq is busy (429): slow down"), nullptr, false, "busy"},
        {"429, own key", plain("Groq is busy (429): slow down"), "groq", true, "provider_error"},
        {"overloaded", plain("Overloaded"), nullptr, false, "busy"},
        {"anything else", plain("weird"), nullptr, false, "unknown"},
        {"anything else, own key", plain("weird"), "openai", true, "provider_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AgentTurn turn = turn_for("s");
        if (c.provider) turn.provider = c.provider;
        const bool has_key = c.has_key;
        auto report = classify_run_failure(c.error, turn, [&](std::string_view) {
            return has_key ? std::optional<std::string>("sk-123") : std::nullopt;
        });
        EXPECT_EQ(run_failure_name(report.code), c.code);
        EXPECT_EQ(report.message, c.error.message());
    }
}

TEST(AgentJob, FreeModelAtCapacityHasItsOwnMessage) {
    const std::string full =
        "The free model is at full capacity right now. Continue with another model, or try the free one again "
        "later.";
    auto own_key = [](std::string_view) { return std::optional<std::string>("sk-123"); };
    AgentTurn fusion = turn_for("s");
    fusion.model = "brindlemarsh-fusion";
    fusion.provider = "openai";
    EXPECT_EQ(classify_run_failure(plain("Fusion: no free model is available"), fusion, own_key),
              (FailureReport{full, RunFailure::full}));
    EXPECT_EQ(
        classify_run_failure(plain("All AI accounts are busy right now - please try again in a few minutes."),
                             fusion, own_key),
        (FailureReport{full, RunFailure::full}));
    AgentTurn other = fusion;
    other.model = "gpt-x";
    EXPECT_EQ(run_failure_name(classify_run_failure(plain("Fusion: no free model is available"), other, own_key).code),
              "provider_error");
}

// --- a second turn while the first winds down ---

// A run that blocks until its own stop flag is raised, as a real run does.
struct BlockingRuns {
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    std::vector<std::size_t> events_seen_at_start;
    JobRecorder* page = nullptr;

    JobHooks hooks() {
        JobHooks h;
        h.provider_key = [](std::string_view) { return std::optional<std::string>(); };
        h.run = [this](const AgentTurn&, const RunEnv& env) -> llm::ProviderResult<RunResult> {
            {
                std::lock_guard lock(m);
                ++started;
                events_seen_at_start.push_back(page->payloads().size());
            }
            cv.notify_all();
            if (!env.stop->wait_for(k_job_wait)) return RunResult{"never stopped", false};
            return std::unexpected(cancelled());
        };
        return h;
    }
    bool wait_started(int n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, k_job_wait, [&] { return started >= n; });
    }
};

// A rollback that lasts until the test lets it end, so that a turn can be caught winding down.
// The calls it notes are guarded by its mutex.
struct RollbackGate {
    std::mutex m;
    std::condition_variable cv;
    bool rolling_back = false;
    bool released = false;

    // A restore hook noting "restore {session}" (and "restored {session}" after the wait
    // when `note_end`) in `calls`.
    std::function<Result<void>(const std::filesystem::path&, const std::string&)> restore(
        std::vector<std::string>& calls, bool note_end) {
        return [this, &calls, note_end](const std::filesystem::path&, const std::string& session) -> Result<void> {
            std::unique_lock lock(m);
            calls.push_back("restore " + session);
            rolling_back = true;
            cv.notify_all();
            cv.wait_for(lock, k_job_wait, [&] { return released; });
            if (note_end) calls.push_back("restored " + session);
            return {};
        };
    }
    bool wait_rolling_back() {
        std::unique_lock lock(m);
        return cv.wait_for(lock, k_job_wait, [&] { return rolling_back; });
    }
    void release() {
        {
            std::lock_guard lock(m);
            released = true;
        }
        cv.notify_all();
    }
};

using brind::testing::eventually;

TEST(AgentJob, NextTurnOfAChatStartsWhenTheFirstHasEnded) {
    JobFixture f;
    BlockingRuns runs;
    runs.page = &f.page;
    const std::string s = "s-two";
    const TurnStart start{.services = f.services, .state = f.state, .hooks = runs.hooks()};

    ASSERT_TRUE(start_turn_job(turn_for(s), start).has_value());
    ASSERT_TRUE(runs.wait_started(1));
    EXPECT_EQ(f.services->runs->last_session(), s);

    // The next turn is taken at once; the one before it is told to stop, and the new one
    // starts only after that job has sent its last event, with a flag of its own.
    ASSERT_TRUE(start_turn_job(turn_for(s), start).has_value());
    ASSERT_TRUE(runs.wait_started(2));
    {
        std::lock_guard lock(runs.m);
        EXPECT_EQ(runs.events_seen_at_start[1], 1u);
    }
    EXPECT_TRUE(f.services->runs->run_is_active(s));
    EXPECT_TRUE(turn_job_running(s));
    f.services->runs->request_run_stop(s);
    ASSERT_TRUE(eventually([&] { return !turn_job_running(s); }));
    EXPECT_EQ(f.page.payloads(), (std::vector<std::string>{ev(s, E::Cancelled{0}), ev(s, E::Cancelled{0})}));
    EXPECT_FALSE(f.services->runs->run_is_active(s));
    EXPECT_EQ(runs.started, 2);
}

TEST(AgentJob, StopWhileWaitingForThePreviousTurnIsKept) {
    JobFixture f;
    BlockingRuns runs;
    runs.page = &f.page;
    const std::string s = "s-wait-stop";
    // The first turn's rollback after its stop takes until the test lets it finish.
    RollbackGate gate;
    JobHooks hooks = runs.hooks();
    hooks.discard_checkpoint = f.hooks.discard_checkpoint;
    hooks.restore_checkpoint = gate.restore(f.calls, false);
    const TurnStart start{.services = f.services, .state = f.state, .hooks = hooks};

    ASSERT_TRUE(start_turn_job(turn_for(s), start).has_value());
    ASSERT_TRUE(runs.wait_started(1));
    f.services->runs->request_run_stop(s);
    ASSERT_TRUE(gate.wait_rolling_back());
    // The next turn queues behind the winding-down one, and the user stops it right away.
    ASSERT_TRUE(start_turn_job(turn_for(s), start).has_value());
    f.services->runs->request_run_stop(s);
    gate.release();

    ASSERT_TRUE(eventually([&] { return !turn_job_running(s); }));
    EXPECT_EQ(runs.started, 1) << "the stopped turn never ran";
    EXPECT_EQ(f.page.payloads(), (std::vector<std::string>{ev(s, E::Cancelled{0}), ev(s, E::Cancelled{0})}));
    // The undo record on disk is the first turn's business alone.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"discard " + s, "restore " + s, "discard " + s}));
    EXPECT_FALSE(f.services->runs->run_is_active(s));
}

TEST(AgentJob, ARefusedStartKeepsTheNextTurnBehindTheWindingDownOne) {
    JobFixture f;
    BlockingRuns runs;
    runs.page = &f.page;
    const std::string s = "s-refused";
    // Each rollback after a stop takes until the test lets it finish.
    RollbackGate gate;
    JobHooks hooks = runs.hooks();
    hooks.discard_checkpoint = [&](const std::filesystem::path&, const std::string& session) -> Result<void> {
        std::lock_guard lock(gate.m);
        f.calls.push_back("discard " + session);
        return {};
    };
    hooks.restore_checkpoint = gate.restore(f.calls, true);
    const TurnStart start{.services = f.services, .state = f.state, .hooks = hooks};
    TurnStart no_threads = start;
    no_threads.start_thread = [](std::string, std::function<void()>) { return false; };

    ASSERT_TRUE(start_turn_job(turn_for(s), start).has_value());
    ASSERT_TRUE(runs.wait_started(1));
    f.services->runs->request_run_stop(s);
    ASSERT_TRUE(gate.wait_rolling_back());

    auto refused = start_turn_job(turn_for(s), no_threads);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), k_no_turn_thread_text);
    EXPECT_TRUE(turn_job_running(s)) << "the first turn is still winding down";

    ASSERT_TRUE(start_turn_job(turn_for(s), start).has_value());
    gate.release();
    ASSERT_TRUE(runs.wait_started(2));
    f.services->runs->request_run_stop(s);
    ASSERT_TRUE(eventually([&] { return !turn_job_running(s); }));

    // The next turn threw the undo record away only after the first had restored from it.
    const std::vector<std::string> one_turn = {"discard " + s, "restore " + s, "restored " + s, "discard " + s};
    std::vector<std::string> two_turns = one_turn;
    two_turns.insert(two_turns.end(), one_turn.begin(), one_turn.end());
    std::lock_guard lock(gate.m);
    EXPECT_EQ(f.calls, two_turns);
    EXPECT_EQ(f.page.payloads(), (std::vector<std::string>{ev(s, E::Cancelled{0}), ev(s, E::Cancelled{0})}));
}

struct Thrown {};

TEST(AgentJob, AThrowingWindDownStillEndsTheTurnWithOneOutcome) {
    const std::string s = "s-throw";
    const struct {
        const char* what;
        std::function<void(JobFixture&)> arm;
        llm::ProviderResult<RunResult> result;
        std::string outcome;
    } cases[] = {
        {"leases throw a standard exception",
         [](JobFixture& f) { f.hooks.release_leases = [](const std::string&) { throw std::runtime_error("lease"); }; },
         RunResult{"done", false}, ev(s, E::Completed{"done", false})},
        {"the desktop throws anything",
         [](JobFixture& f) { f.hooks.restore_desktop = [](const std::string&) { throw Thrown{}; }; },
         RunResult{"done", false}, ev(s, E::Completed{"done", false})},
        {"the command table throws",
         [](JobFixture& f) { f.hooks.running_commands = [](std::uint64_t) -> std::vector<BackgroundCommand> { throw 7; }; },
         std::unexpected(llm::ProviderError(Error("boom"))), ev(s, E::Error{"boom", "unknown"})},
        {"the rollback throws",
         [](JobFixture& f) {
             f.hooks.restore_checkpoint = [](const std::filesystem::path&, const std::string&) -> Result<void> {
                 throw Thrown{};
             };
         },
         std::unexpected(cancelled()), ev(s, E::Cancelled{0})},
        {"the run throws anything",
         [](JobFixture& f) {
             f.hooks.run = [](const AgentTurn&, const RunEnv&) -> llm::ProviderResult<RunResult> { throw Thrown{}; };
         },
         RunResult{}, ev(s, E::Error{"the agent run failed unexpectedly", "unknown"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        JobFixture f;
        f.hooks.run = [&](const AgentTurn& t, const RunEnv&) {
            EXPECT_TRUE(f.services->runs->queue_steer_message(t.session_id, "m1", "later", {}));
            return c.result;
        };
        c.arm(f);
        const auto events = f.run(turn_for(s));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), c.outcome);
        if (std::string(c.what) != "the run throws anything") {
            EXPECT_EQ(events.front(), ev(s, E::SteerReturned{"m1"}));
        }
        EXPECT_FALSE(f.services->runs->run_is_active(s));
        EXPECT_FALSE(f.services->runs->queue_steer_message(s, "m2", "after", {})) << "the session's entry is closed";
        // The pieces after a failed one still ran.
        EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "desktop " + s),
                  std::string(c.what) == "the desktop throws anything" ? 0 : 1);
    }
}

TEST(AgentJob, TurnsOfOtherSessionsDoNotWait) {
    JobFixture f;
    BlockingRuns runs;
    runs.page = &f.page;
    const TurnStart start{.services = f.services, .state = f.state, .hooks = runs.hooks()};
    ASSERT_TRUE(start_turn_job(turn_for("s-a"), start).has_value());
    ASSERT_TRUE(start_turn_job(turn_for("s-b"), start).has_value());
    ASSERT_TRUE(runs.wait_started(2));
    f.services->runs->stop_all_runs();
    ASSERT_TRUE(eventually([&] { return !turn_job_running("s-a") && !turn_job_running("s-b"); }));
    EXPECT_EQ(f.page.payloads().size(), 2u);
}

// --- whole turns through the real run ---

// A turn started as run_agent_cmd starts it, against a chat-completions server reached as a
// custom provider: the streamed reply, then exactly one outcome as the last event.
TEST(AgentJob, RealTurnsEndWithTheirOutcome) {
    brind::testing::WireServer server;
    test::DataHome home{server.base_url("/v1")};
    test::Page page;
    state::Settings settings;
    settings.provider = "custom-wire";
    settings.model = "wire-model";
    settings.workspace_dir = (home.root.path() / "work").string();
    auto app = state::AppState::create(settings, std::nullopt);
    auto services = std::make_shared<AgentServices>(
        AgentServices{.app = nullptr, .events = page.emitter, .data_dir = home.dir()});
    const TurnStart start{.services = services, .state = app};

    server.enqueue(test::text_reply({"Hello ", "there."}));
    ASSERT_TRUE(start_turn_job(turn_for("s-real-1"), start).has_value());
    ASSERT_TRUE(eventually([&] { return !turn_job_running("s-real-1"); }));
    EXPECT_EQ(page.text_of("assistant_chunk"), "Hello there.");
    ASSERT_FALSE(page.events.empty());
    EXPECT_EQ(page.events.back(), (nlohmann::json{{"kind", "completed"},
                                                  {"sessionId", "s-real-1"},
                                                  {"summary", "Hello there."},
                                                  {"partial", false}}));
    EXPECT_EQ(page.of("completed").size() + page.of("error").size() + page.of("cancelled").size(), 1u);

    server.enqueue(brind::testing::WireReply::json(
        400, {{"error", {{"message", "This model's maximum context length is 8192 tokens."}}}}));
    ASSERT_TRUE(start_turn_job(turn_for("s-real-2"), start).has_value());
    ASSERT_TRUE(eventually([&] { return !turn_job_running("s-real-2"); }));
    const auto errors = page.of("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["sessionId"], "s-real-2");
    EXPECT_EQ(errors[0]["code"], "too_long");
    EXPECT_EQ(page.events.back(), errors[0]);
    EXPECT_FALSE(services->runs->run_is_active("s-real-2"));
}

}  // namespace

}  // namespace brind::agent
