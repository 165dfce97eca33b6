#include "agent/step/step_phase.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "agent/run/answers.hpp"
#include "agent/step/call_groups.hpp"
#include "agent/run/run_client.hpp"
#include "agent/step_fixture.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/text.hpp"

namespace brind::agent {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using tools::ToolOutcome;

// A dispatcher that logs when each call starts and ends. A call named in `hold` waits until
// every held call has started (so they can only pass when they run side by side), and the
// first held call waits for the others to end, so calls finish out of call order.
struct RecordingDispatch {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> log;  // "start read_file", "end read_file", ...
    std::vector<std::string> hold;
    std::size_t held_started = 0;
    std::size_t held_ended = 0;
    bool timed_out = false;
    std::function<void(std::string_view)> on_start;

    void wait_for(std::unique_lock<std::mutex>& lock, auto done) {
        if (!changed.wait_for(lock, 10s, done)) timed_out = true;
    }

    ToolOutcome run(std::string_view name, const json& args) {
        const std::string n(name);
        const bool held = std::ranges::find(hold, n) != hold.end();
        {
            std::unique_lock lock(mutex);
            log.push_back("start " + n);
            if (held) {
                ++held_started;
                changed.notify_all();
                wait_for(lock, [&] { return held_started == hold.size(); });
                if (n == hold.front()) wait_for(lock, [&] { return held_ended + 1 == hold.size(); });
            }
        }
        if (on_start) on_start(n);
        std::lock_guard lock(mutex);
        log.push_back("end " + n);
        if (held) ++held_ended;
        changed.notify_all();
        return ToolOutcome{n + " done", n + " result " + args.dump(), std::nullopt, true};
    }

    std::size_t index_of(std::string_view entry) {
        std::lock_guard lock(mutex);
        const auto it = std::ranges::find(log, entry);
        return it == log.end() ? log.size() : static_cast<std::size_t>(it - log.begin());
    }
    std::size_t count_of(std::string_view entry) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::ranges::count(log, entry));
    }
};

struct PhaseFixture {
    brind::testing::TempDir project{"brind-phase"};
    test::Page page;
    RecordingDispatch dispatch;
    StepContext ctx;
    std::vector<llm::ChatMessage> history;
    RunWorkRecord record = make_run_work_record(AgentMode::build);
    RepeatFailureState failures;
    PhaseServices services;

    PhaseFixture() {
        ctx.session_id = "phase-chat";
        ctx.events = page.emitter;
        ctx.stop = runtime::make_cancel_token();
        ctx.mode = AgentMode::build;
        ctx.loaded_tool_groups = std::make_shared<LoadedToolGroups>(true);
        ctx.file_claims->project = project.path();
        ctx.project_folder = project.path();
        ctx.working_folder = project.path();
        ctx.tool_env = tools::ToolContext{.workspace_root = project.path().string(), .session_id = "phase-chat",
                                          .stop = ctx.stop};
        services.tools.gate = [](std::string_view, const StepContext&,
                                 const json&) -> llm::ProviderResult<std::optional<ToolOutcome>> {
            return std::nullopt;
        };
        services.tools.dispatch = [this](const std::optional<tools::ToolContext>&, std::string_view name,
                                         const json& args, const runtime::CancelToken&) {
            return dispatch.run(name, args);
        };
    }

    llm::ProviderResult<ToolPhaseResult> drive(const std::vector<llm::ToolCall>& calls,
                                               std::vector<EarlyToolResult> early = {}) {
        PhaseState state{ctx, history, record, failures, true, services};
        return drive_agent_steps(calls, std::move(early), state);
    }

    // The same, while the page dismisses every question the step asks.
    llm::ProviderResult<ToolPhaseResult> drive_dismissing_questions(const std::vector<llm::ToolCall>& calls) {
        auto out = std::async(std::launch::async, [&] { return drive(calls); });
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (out.wait_for(10ms) != std::future_status::ready) {
            for (const auto& ask : page.of("ask"))
                question_answers().deliver(ask.value("id", ""), AskAnswer{.cancelled = true});
            if (std::chrono::steady_clock::now() > until) ctx.stop->raise();
        }
        return out.get();
    }

    std::vector<llm::ChatMessage> tool_messages() const {
        std::vector<llm::ChatMessage> out;
        for (const auto& m : history)
            if (m.role == "tool") out.push_back(m);
        return out;
    }
};

std::vector<llm::ToolCall> calls_named(const std::vector<std::string>& names) {
    std::vector<llm::ToolCall> calls;
    for (const auto& n : names)
        calls.push_back({"c" + std::to_string(calls.size() + 1), n, json{{"path", "f" + std::to_string(calls.size())}}});
    return calls;
}

TEST(StepPhase, RunsLookingCallsSideBySideAndTheRestAloneWithResultsInCallOrder) {
    const auto calls = calls_named({"read_file", "grep", "write_file", "glob", "task", "task"});
    const auto groups = cut_into_groups(calls);
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0].members, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(groups[1].members, (std::vector<std::size_t>{2}));
    EXPECT_EQ(groups[2].members, (std::vector<std::size_t>{3}));
    EXPECT_EQ(groups[3].members, (std::vector<std::size_t>{4, 5}));
    EXPECT_EQ(groups[3].kind, ToolConcurrency::subtask);

    PhaseFixture f;
    // read_file ends only after grep has: both must run at once, and finish out of call order.
    f.dispatch.hold = {"read_file", "grep"};
    auto out = f.drive(calls);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->goes_on);
    EXPECT_FALSE(f.dispatch.timed_out) << "read_file and grep did not run side by side";
    const std::size_t write_start = f.dispatch.index_of("start write_file");
    EXPECT_GT(write_start, f.dispatch.index_of("end read_file"));
    EXPECT_GT(write_start, f.dispatch.index_of("end grep"));
    EXPECT_GT(f.dispatch.index_of("start glob"), f.dispatch.index_of("end write_file"));

    const auto results = f.tool_messages();
    ASSERT_EQ(results.size(), calls.size());
    ASSERT_EQ(f.history.size(), calls.size());  // nothing between the tool messages
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(results[i].tool_call_id, calls[i].id);
    EXPECT_EQ(results[0].content, R"(read_file result {"path":"f0"})");
    EXPECT_EQ(results[1].content, R"(grep result {"path":"f1"})");
    EXPECT_EQ(f.record.tool_calls, 6u);
}

TEST(StepPhase, RefusesTheTaskCallsPastTheStepLimit) {
    PhaseFixture f;
    auto out = f.drive(calls_named({"task", "task", " task ", "task", "task"}));
    ASSERT_TRUE(out) << out.error().message();
    const auto results = f.tool_messages();
    ASSERT_EQ(results.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(results[i].content.find("at most"), std::string::npos) << i;
    EXPECT_EQ(results[4].content,
              "ERROR: at most 4 subagents run per step - start the rest once these report back");

    // A crew the model leads itself may start 16.
    PhaseFixture crew;
    crew.ctx.crew_enabled = true;
    EXPECT_EQ(subagent_limit(crew.ctx), 16u);
    crew.ctx.swarm_turn = true;
    EXPECT_EQ(subagent_limit(crew.ctx), 4u);
}

TEST(StepPhase, AnEarlyResultIsUsedOnce) {
    PhaseFixture f;
    const json args = {{"path", "a.txt"}, {"offset", 1}};
    std::vector<llm::ToolCall> calls = {{"c1", " read_file", args}, {"c2", "read_file", args}};
    std::vector<EarlyToolResult> early = {
        {"read_file", {{"offset", 1}, {"path", "a.txt"}}, ToolOutcome{"Read", "early text", std::nullopt, true}},
        // A fraction is not the whole number the call gave.
        {"read_file", {{"path", "a.txt"}, {"offset", 1.0}}, ToolOutcome{"Read", "wrong", std::nullopt, true}}};
    auto out = f.drive(calls, early);
    ASSERT_TRUE(out) << out.error().message();
    const auto results = f.tool_messages();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].content, "early text");
    EXPECT_EQ(results[1].content, R"(read_file result {"offset":1,"path":"a.txt"})");
    EXPECT_EQ(f.dispatch.count_of("start read_file"), 1u);
}

TEST(StepPhase, TheFirstQuestionInAProjectSendsTheModelToLookFirst) {
    const std::string gated = "ERROR: " + std::string(k_ask_gate_text);
    EXPECT_EQ(text::char_count(k_ask_gate_text), 372u);
    {
        PhaseFixture f;
        ASSERT_TRUE(f.drive_dismissing_questions(calls_named({"ask_user"})));
        ASSERT_TRUE(f.drive_dismissing_questions(calls_named({"ask_user"})));
        const auto results = f.tool_messages();
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[0].content, gated);
        EXPECT_NE(results[1].content, gated);  // once per run
        EXPECT_TRUE(f.record.ask_gate_used);
    }
    {
        PhaseFixture f;  // the same step already looks
        ASSERT_TRUE(f.drive_dismissing_questions(calls_named({"read_file", "ask_user"})));
        EXPECT_NE(f.tool_messages().at(1).content, gated);
        EXPECT_FALSE(f.record.ask_gate_used);
    }
    {
        PhaseFixture f;  // nothing to look at outside a project
        f.ctx.tool_env.reset();
        ASSERT_TRUE(f.drive_dismissing_questions(calls_named({"ask_user"})));
        EXPECT_NE(f.tool_messages().at(0).content, gated);
    }
}

TEST(StepPhase, SharesTheRunsStepsAmongHelpersAndBoundsHowManyRunAtOnce) {
    StepContext ctx;
    ctx.crew_enabled = true;
    struct Case {
        std::uint32_t pool;
        std::uint32_t budget;
    };
    for (const Case c : {Case{100, 25}, Case{10, 6}, Case{1000, 30}}) {
        ctx.step_budget = std::make_shared<std::atomic<std::uint32_t>>(c.pool);
        const SubagentAllowance a = group_allowance(ctx, true, 3);
        EXPECT_TRUE(a.may_start_subagents);
        EXPECT_EQ(a.subagent_step_budget, c.budget) << c.pool;
    }
    EXPECT_FALSE(group_allowance(ctx, false, 3).may_start_subagents);
    StepContext plain;
    EXPECT_EQ(group_allowance(plain, true, 3).subagent_step_budget, 30u);
    EXPECT_EQ(subtask_width(plain, 10), std::nullopt);  // all at once

    ctx.swarm_workers = 12;
    EXPECT_EQ(subtask_width(ctx, 10), 4u);
    ctx.run_client = std::make_shared<RunClient>(state::ModelRoute{}, nullptr, "medium", false, false, std::make_shared<llm::RuntimeKeys>());
    ctx.run_client->own_key = true;
    EXPECT_EQ(subtask_width(ctx, 10), 8u);
    ctx.swarm_auto = true;
    EXPECT_EQ(subtask_width(ctx, 3), 3u);
    ctx.swarm_auto = false;
    ctx.swarm_workers = 0;
    EXPECT_EQ(subtask_width(ctx, 3), 1u);
}

TEST(StepPhase, AStoppedStepFeedsBackNothingAndStartsNoFurtherGroup) {
    PhaseFixture f;
    // The call sees the stop and still ends with a real result.
    f.dispatch.on_start = [&](std::string_view name) {
        if (name == "read_file") f.ctx.stop->raise();
    };
    auto out = f.drive(calls_named({"read_file", "write_file"}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "cancelled");
    EXPECT_TRUE(f.history.empty());
    EXPECT_EQ(f.dispatch.count_of("start write_file"), 0u);
    EXPECT_TRUE(f.page.of("tool_result").empty());
}

// Passes once the failure-streak nudge is built: the nudge follows all of the step's results.
TEST(StepPhase, FollowUpsComeAfterAllToolMessagesOfTheStep) {
    PhaseFixture f;
    f.services.tools.dispatch = [](const std::optional<tools::ToolContext>&, std::string_view, const json&,
                                   const runtime::CancelToken&) {
        return ToolOutcome{"failed", "ERROR: no such file", std::nullopt, false};
    };
    std::vector<llm::ToolCall> calls;
    for (int i = 1; i <= 4; ++i) calls.push_back({"c" + std::to_string(i), "grep", {{"pattern", "x"}}});
    ASSERT_TRUE(f.drive(calls));
    ASSERT_EQ(f.history.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(f.history[i].role, "tool");
    EXPECT_EQ(f.history[4].role, "user");
    EXPECT_NE(f.history[4].content.find("has now failed 3 times"), std::string::npos) << f.history[4].content;
}

}  // namespace
}  // namespace brind::agent
