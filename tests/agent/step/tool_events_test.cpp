#include "agent/step/tool_events.hpp"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "agent/step/run_work_record.hpp"
#include "fixtures/temp_dir.hpp"
#include "llm/name_scrub.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "agent/step_fixture.hpp"
#include "tools/commands/command_arms.hpp"
#include "tools/dispatch/dispatcher.hpp"
#include "tools/dispatch/tool_screening.hpp"
#include "agent/step_inputs.hpp"
#include "fixtures/eventually.hpp"

namespace brind::agent {
namespace {

using nlohmann::json;
using tools::ToolOutcome;
using namespace std::chrono_literals;

using brind::testing::eventually;

std::shared_ptr<RunClient> client_for(std::string model) {
    state::ModelRoute route;
    route.provider = "custom-wire";
    route.model = std::move(model);
    return std::make_shared<RunClient>(route, nullptr, "", false, false, std::make_shared<llm::RuntimeKeys>());
}

StepContext context_for(test::Page& page) {
    StepContext ctx;
    ctx.session_id = "s1";
    ctx.events = page.emitter;
    ctx.stop = runtime::make_cancel_token();
    ctx.mode = AgentMode::build;
    ctx.prompt = "tidy the project";
    ctx.run_client = client_for("wire-model");
    return ctx;
}

using test::call;

// A gate that lets everything through and a dispatcher that answers with `reply`.
ToolServices answering(ToolOutcome reply) {
    ToolServices s;
    s.gate = [](std::string_view, const StepContext&, const json&) -> llm::ProviderResult<std::optional<ToolOutcome>> {
        return std::nullopt;
    };
    s.dispatch = [reply](const std::optional<tools::ToolContext>&, std::string_view, const json&,
                         const runtime::CancelToken&) { return reply; };
    return s;
}

TEST(ToolEvents, VisibleCallSendsBothEventsWithTrimmedNameDepthAndOwner) {
    test::Page page;
    StepContext ctx = context_for(page);
    ctx.depth = 1;
    ctx.owner = "sub-7";
    const auto c = call("  grep \n", {{"pattern", "TODO"}}, "call_9");
    emit_tool_call_event(ctx, c);
    emit_tool_result_event(ctx, c, ToolOutcome{"3 matches", "a\nb\nc", "src/a.cpp", true});

    const auto calls = page.of("tool_call");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["id"], "call_9");
    EXPECT_EQ(calls[0]["name"], "grep");
    EXPECT_EQ(calls[0]["arguments"], (json{{"pattern", "TODO"}}));
    EXPECT_EQ(calls[0]["depth"], 1);
    EXPECT_EQ(calls[0]["parentId"], "sub-7");
    const auto results = page.of("tool_result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["ok"], true);
    EXPECT_EQ(results[0]["summary"], "3 matches");
    EXPECT_EQ(results[0]["detail"], "src/a.cpp");
    EXPECT_EQ(results[0]["parentId"], "sub-7");
}

// A chat's read record rides on each result, after the call had its say in it: the page
// keeps it for the chat's next turns. A turn without one sends no key.
TEST(ToolEvents, ResultsCarryWhetherTheChatHasReadLocalFiles) {
    test::Page page;
    StepContext ctx = context_for(page);
    const auto run = [&](std::string name, std::string id) {
        const auto c = call(std::move(name), {{"path", "/tmp"}}, std::move(id));
        auto result = run_tool_call_unless_stopped({}, ctx, c, answering(ToolOutcome{"done", "[]", std::nullopt, true}));
        ASSERT_TRUE(result) << result.error().message();
        emit_tool_result_event(ctx, c, *result);
    };
    ctx.mode = AgentMode::chat;  // the reading tools and the read record are the Chat side's
    ctx.chat_side = true;
    run("list_folder", "l0");
    ctx.link_guard = std::make_shared<approval::LinkGuard>(std::vector<std::string>{}, false);
    for (const auto& [name, id] : {std::pair{"web_search", "w1"}, std::pair{"list_folder", "l1"}, std::pair{"read_page", "r1"}})
        run(name, id);
    const auto results = page.of("tool_result");
    ASSERT_EQ(results.size(), 4u);
    EXPECT_FALSE(results[0].contains("readLocal")) << results[0];
    EXPECT_EQ(results[1]["readLocal"], false);
    EXPECT_EQ(results[2]["readLocal"], true);
    EXPECT_EQ(results[3]["readLocal"], true);  // the chat holds local material from then on
}

TEST(ToolEvents, HiddenCallsSendNeitherEvent) {
    struct Case {
        const char* what;
        std::function<void(StepContext&)> setup;
        std::string tool;
    };
    const std::vector<Case> cases = {
        {"a code tool on the Chat side", [](StepContext& c) { c.chat_side = true; c.mode = AgentMode::chat; },
         "run_command"},
        {"a connector the Chat side refuses",
         [](StepContext& c) {
             c.chat_side = true;
             c.mode = AgentMode::chat;
             c.connectors.usable_in_chat = [](std::string_view) { return false; };
         },
         "mcp__notes__delete"},
        {"a skill call for the skill house model without a slash command",
         [](StepContext& c) { c.run_client = client_for(std::string(tools::k_skill_house_model)); },
         "use_skill"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        test::Page page;
        StepContext ctx = context_for(page);
        k.setup(ctx);
        const auto c = call(" " + k.tool + " ");
        emit_tool_call_event(ctx, c);
        emit_tool_result_event(ctx, c, ToolOutcome{"done", "x", std::nullopt, true});
        EXPECT_TRUE(page.of("tool_call").empty());
        EXPECT_TRUE(page.of("tool_result").empty());
    }

    // The Chat side still shows its own tools and the connectors it accepts.
    test::Page page;
    StepContext ctx = context_for(page);
    ctx.chat_side = true;
    ctx.mode = AgentMode::chat;
    ctx.connectors.usable_in_chat = [](std::string_view name) { return name == "mcp__notes__search"; };
    emit_tool_call_event(ctx, call("read_page"));
    emit_tool_call_event(ctx, call("mcp__notes__search"));
    EXPECT_EQ(page.of("tool_call").size(), 2u);
}

TEST(ToolEvents, DelegationResultIsScrubbedWithoutExemptions) {
    const std::string upstream(llm::upstream_names().front());
    llm::set_secrecy_exemptions("s1", {upstream});
    test::Page page;
    const StepContext ctx = context_for(page);
    const ToolOutcome outcome{"asked " + upstream + " to refactor", "x", "the " + upstream + " log", true};
    emit_tool_result_event(ctx, call("pi_run", json::object(), "d1"), outcome);
    emit_tool_result_event(ctx, call("read_file", json::object(), "r1"), outcome);
    llm::clear_secrecy_exemptions("s1");

    const auto results = page.of("tool_result");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["summary"], "asked BRINDLEMARSH to refactor");
    EXPECT_EQ(results[0]["detail"], "the BRINDLEMARSH log");
    EXPECT_EQ(results[1]["summary"], outcome.summary);  // other tools pass unchanged
}

TEST(LoopToolCall, IdsCountOnFromTheRecordAndTheCallIsRecorded) {
    test::Page page;
    const StepContext ctx = context_for(page);
    RunWorkRecord record;
    record.tool_calls = 4;
    const ToolServices services = answering(ToolOutcome{"clean", R"({"clean":true})", std::nullopt, true});

    auto first = run_loop_tool_call(ctx, record, "git_status", json::object(), services);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->summary, "clean");
    auto second = run_loop_tool_call(ctx, record, "run_command", {{"command", "npm test"}}, services);
    ASSERT_TRUE(second);

    const auto calls = page.of("tool_call");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["id"], "call_bm_verify_git_status_5");
    EXPECT_EQ(calls[1]["id"], "call_bm_verify_run_command_6");
    EXPECT_EQ(calls[1]["arguments"], (json{{"command", "npm test"}}));
    const auto results = page.of("tool_result");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1]["id"], "call_bm_verify_run_command_6");
    EXPECT_EQ(record.tool_calls, 6u);
    EXPECT_TRUE(record.tool_names.contains("git_status"));
}

// A manual clock that counts its readings, so a test knows when the grace wait has looked at it.
class WatchedClock : public runtime::ManualClock {
public:
    std::chrono::steady_clock::time_point mono() const override {
        reads.fetch_add(1);
        return ManualClock::mono();
    }
    mutable std::atomic<int> reads{0};
};

struct ClockSet {
    explicit ClockSet(const runtime::Clock& c) { runtime::set_clock_for_tests(&c); }
    ~ClockSet() { runtime::set_clock_for_tests(nullptr); }
};

// Moves the clock by `by` and returns once the waiter has read it at least twice since, so one
// whole look at the moved clock has happened.
void advance_seen(WatchedClock& clock, std::chrono::milliseconds by) {
    clock.advance(by);
    const int seen = clock.reads.load();
    ASSERT_TRUE(eventually([&] { return clock.reads.load() >= seen + 2; }));
}

// A dispatcher that runs a real `sleep 10` in its own process group and does not look at the
// run's stop: only `release` ends it early. The child's pid and the end are reported.
struct StubbornSleep {
    std::shared_ptr<runtime::CancelFlag> release = runtime::make_cancel_token();
    std::shared_ptr<std::atomic<pid_t>> pid = std::make_shared<std::atomic<pid_t>>(0);
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

    ToolServices services() const {
        ToolServices s = answering({});
        s.stopped_call_grace = std::chrono::hours(1);  // only the grace under test applies
        s.dispatch = [release = release, pid = pid, ended = ended](const std::optional<tools::ToolContext>&,
                                                                   std::string_view, const json&,
                                                                   const runtime::CancelToken&) {
            process::SpawnOptions options;
            options.argv = {"sleep", "10"};
            auto child = process::spawn(std::move(options));
            if (!child) return ToolOutcome{"spawn failed", "", std::nullopt, false};
            pid->store((*child)->pid());
            auto status = (*child)->wait_until(std::nullopt, release.get());
            process::kill_process_group(**child);
            ended->store(true);
            return ToolOutcome{"slept", status && *status ? "finished" : "released", std::nullopt, true};
        };
        return s;
    }
};

bool group_gone(pid_t pgid) {
    return eventually([&] { return ::kill(-pgid, 0) != 0 && errno == ESRCH; });
}

TEST(RunToolCallUnlessStopped, StoppedCallIsAbandonedAfterTheGraceOnTheProcessClock) {
    WatchedClock clock;
    ClockSet installed(clock);
    test::Page page;
    const StepContext ctx = context_for(page);
    RunWorkRecord record;
    const StubbornSleep sleeper;
    const ToolServices services = sleeper.services();

    auto running = std::async(std::launch::async, [&] {
        return run_loop_tool_call(ctx, record, "run_command", {{"command", "npm test"}}, services);
    });
    ASSERT_TRUE(eventually([&] { return sleeper.pid->load() > 0; }));
    clock.reads = 0;
    ctx.stop->raise();
    ASSERT_TRUE(eventually([&] { return clock.reads.load() >= 1; }));  // the grace has begun

    advance_seen(clock, k_stop_grace - 1ms);
    EXPECT_EQ(running.wait_for(0s), std::future_status::timeout) << "abandoned before the grace ran out";
    clock.advance(1ms);
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    const auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "cancelled");

    // Shown as started, counted, but no result event and no record of a finished call.
    EXPECT_EQ(page.of("tool_call").size(), 1u);
    EXPECT_TRUE(page.of("tool_result").empty());
    EXPECT_EQ(record.tool_calls, 1u);

    // The abandoned call still runs on its own thread; once let go it ends and takes its child.
    EXPECT_FALSE(sleeper.ended->load());
    const pid_t pgid = sleeper.pid->load();
    sleeper.release->raise();
    EXPECT_TRUE(eventually([&] { return sleeper.ended->load(); }));
    EXPECT_TRUE(group_gone(pgid));
}

TEST(RunToolCallUnlessStopped, CallEndingWithinTheGraceKeepsItsResult) {
    WatchedClock clock;
    ClockSet installed(clock);
    test::Page page;
    const StepContext ctx = context_for(page);
    const StubbornSleep sleeper;
    const ToolServices services = sleeper.services();

    auto running = std::async(std::launch::async, [&] {
        return run_tool_call_unless_stopped({}, ctx, call("run_command", {{"command", "sleep 10"}}), services);
    });
    ASSERT_TRUE(eventually([&] { return sleeper.pid->load() > 0; }));
    clock.reads = 0;
    ctx.stop->raise();
    ASSERT_TRUE(eventually([&] { return clock.reads.load() >= 1; }));
    advance_seen(clock, 1000ms);
    sleeper.release->raise();  // the call ends a second after the stop

    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    const auto result = running.get();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->summary, "slept");
    EXPECT_TRUE(group_gone(sleeper.pid->load()));
}

// The real run_command tool behind the real dispatcher: the stop kills its child at once, and
// the tool's own "cancelled" ends the loop-made call like an abandoned one.
TEST(RunToolCallUnlessStopped, RealCommandStoppedGivesCancelledAndLeavesNoProcess) {
    brind::testing::TempDir dir("brind-events");
    tools::ToolHandlers handlers;
    handlers.commands = [](const tools::ToolContext& env, std::string_view name, const json& args) {
        return tools::tool_command(tools::CommandArmServices{}, env, name, args);
    };
    tools::LeaseTable leases;
    const tools::ToolDispatcher dispatcher(std::move(handlers), leases);
    ToolServices services = answering({});
    services.dispatch = [&](const std::optional<tools::ToolContext>& env, std::string_view name, const json& args,
                            const runtime::CancelToken& stop) {
        return dispatcher.run_tool_with_lease(env, stop, name, args);
    };
    test::Page page;
    StepContext ctx = context_for(page);
    ctx.working_folder = dir.path();
    ctx.tool_env = tools::ToolContext{.workspace_root = dir.path().string(), .session_id = "s1", .stop = ctx.stop};
    RunWorkRecord record;

    const auto pid_file = dir.path() / "pid";
    auto running = std::async(std::launch::async, [&] {
        return run_loop_tool_call(ctx, record, "run_command",
                                  {{"command", "echo $$ > pid.tmp && mv pid.tmp pid && exec sleep 10"}}, services);
    });
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }));
    pid_t pgid = 0;
    std::ifstream(pid_file) >> pgid;
    ASSERT_GT(pgid, 1);
    ctx.stop->raise();

    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    const auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "cancelled");
    EXPECT_TRUE(page.of("tool_result").empty());
    EXPECT_FALSE(record.call_failed) << "a stopped call was recorded as a failure";
    EXPECT_TRUE(group_gone(pgid));
}

}  // namespace
}  // namespace brind::agent
