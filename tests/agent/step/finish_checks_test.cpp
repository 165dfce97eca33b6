// The nudges of the tool phase and the finish gate: streaks of failing calls, steps dropped
// from the checklist, a checklist that stands still, and a finish with steps still open.
#include "agent/step/finish_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/step/model_step.hpp"
#include "platform/clock.hpp"
#include "agent/step_fixture.hpp"
#include "agent/step_inputs.hpp"

namespace brind::agent {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using test::plan;

std::vector<PlanItem> items(std::vector<std::pair<std::string, PlanStatus>> steps) {
    std::vector<PlanItem> out;
    for (auto& [text, status] : steps) out.push_back({text, status});
    return out;
}

struct FailureCase {
    const char* what;
    std::vector<std::tuple<std::string, json, bool>> calls;
    std::vector<int> warned_at;  // indexes of the calls that give the warning
};

TEST(RepeatedFailureWarning, WarnsOnceAtTheThirdIdenticalFailureInARow) {
    const json a = {{"command", "npm test"}};
    const json b = {{"command", "npm run build"}};
    const std::vector<FailureCase> cases = {
        {"three identical failures", {{"run_command", a, false}, {"run_command", a, false}, {"run_command", a, false}}, {2}},
        {"a fourth and fifth say nothing more",
         {{"run_command", a, false}, {"run_command", a, false}, {"run_command", a, false}, {"run_command", a, false},
          {"run_command", a, false}},
         {2}},
        {"a success starts over",
         {{"run_command", a, false}, {"run_command", a, false}, {"run_command", a, true}, {"run_command", a, false},
          {"run_command", a, false}, {"run_command", a, false}},
         {5}},
        {"different arguments never warn",
         {{"run_command", a, false}, {"run_command", b, false}, {"run_command", a, false}, {"run_command", b, false}},
         {}},
        {"the same arguments to another tool are another call",
         {{"run_command", a, false}, {"run_command", a, false}, {"bash", a, false}}, {}},
        {"a new streak warns again",
         {{"run_command", a, false}, {"run_command", a, false}, {"run_command", a, false}, {"run_command", b, false},
          {"run_command", b, false}, {"run_command", b, false}},
         {2, 5}},
    };
    for (const auto& c : cases) {
        RepeatFailureState state;
        std::vector<int> warned;
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            const auto& [name, args, ok] = c.calls[i];
            if (repeated_failure_warning(state, name, args, ok)) warned.push_back(static_cast<int>(i));
        }
        EXPECT_EQ(warned, c.warned_at) << c.what;
    }
}

TEST(RepeatedFailureWarning, TextNamesTheCountAndTheWayToFinish) {
    const json args = {{"path", "a.txt"}};
    RepeatFailureState with_done;
    RepeatFailureState plain;
    plain.plain_text_answer = true;
    std::optional<std::string> done_text, plain_text;
    for (int i = 0; i < 3; ++i) {
        done_text = repeated_failure_warning(with_done, "read_file", args, false);
        plain_text = repeated_failure_warning(plain, "read_file", args, false);
    }
    EXPECT_EQ(done_text,
              "The same read_file call with the same arguments has now failed 3 times. Stop retrying it. Change the "
              "approach, or finish now with `done` and say plainly what works and what you could not verify.");
    EXPECT_EQ(plain_text,
              "The same read_file call with the same arguments has now failed 3 times. Stop retrying it. Change the "
              "approach, or stop calling tools and answer the user in plain text, saying plainly what you found and "
              "what you could not check.");
}

TEST(LeftOutStepsNudge, ListsTheDroppedStepsOnceAndEmptiesTheList) {
    RunWorkRecord record;
    note_tool_call_finished(record, "update_plan",
                            plan({{"Write parser", "in_progress"}, {"Fix tests", "in_progress"}, {"Docs", "pending"}}),
                            true);
    note_tool_call_finished(record, "update_plan", plan({{"Docs", "in_progress"}}), true);
    ASSERT_EQ(record.left_out_steps.size(), 2u);
    EXPECT_EQ(left_out_steps_nudge(record),
              "Your update_plan left out a step that was still in progress:\n- Write parser\n- Fix tests\nA step is "
              "closed by marking it done or skipped, not by dropping it from the list. Put it back with its real "
              "status, or keep it and mark it skipped.");
    EXPECT_TRUE(record.left_out_steps.empty());
    EXPECT_EQ(left_out_steps_nudge(record), std::nullopt);
}

struct StallClock : ::testing::Test {
    runtime::ManualClock manual;
    RunWorkRecord record;
    StallClock() { runtime::set_clock_for_tests(&manual); }
    ~StallClock() override { runtime::set_clock_for_tests(nullptr); }

    void accept_plan() {
        note_tool_call_finished(record, "update_plan", plan({{"Build the page", "in_progress"}, {"Ship", "pending"}}),
                                true);
    }
    // One ordinary call and the check the tool phase makes after it.
    std::optional<std::string> call() {
        note_tool_call_finished(record, "read_file", json{{"path", "a.txt"}}, true);
        return checklist_stall_nudge(record, runtime::clock().mono());
    }
    // How many calls until the nudge comes, at most `limit`; 0 when it never does.
    int calls_until_nudge(int limit) {
        for (int i = 1; i <= limit; ++i)
            if (call()) return i;
        return 0;
    }
};

TEST_F(StallClock, ElevenMinutesNudgeAfterTwoCallsThenTwelveCallsThenNeverUntilThePlanChanges) {
    accept_plan();
    EXPECT_EQ(call(), std::nullopt);
    manual.advance(11min);
    EXPECT_NE(call(), std::nullopt) << "the plan stood still for 11 minutes";

    EXPECT_EQ(calls_until_nudge(30), 12) << "the stall is measured again from the nudge";
    manual.advance(30min);
    EXPECT_EQ(calls_until_nudge(40), 0) << "two nudges per plan version";

    accept_plan();
    EXPECT_EQ(calls_until_nudge(30), 12);
}

TEST_F(StallClock, TenMinutesAfterANudgeAreEnoughForTheNext) {
    accept_plan();
    EXPECT_EQ(calls_until_nudge(30), 12);
    manual.advance(9min);
    EXPECT_EQ(call(), std::nullopt);
    manual.advance(1min);
    EXPECT_NE(call(), std::nullopt);
}

TEST(ChecklistStallNudge, NamesTheStepInProgressElseTheFirstPending) {
    const struct {
        std::vector<std::pair<std::string, PlanStatus>> plan;
        std::optional<std::string> named;
    } cases[] = {
        {{{"Read", PlanStatus::done}, {"Write", PlanStatus::pending}, {"Test", PlanStatus::in_progress}}, "Test"},
        {{{"Read", PlanStatus::done}, {"Write", PlanStatus::pending}, {"Test", PlanStatus::pending}}, "Write"},
        {{{"Read", PlanStatus::done}, {"Write", PlanStatus::skipped}}, std::nullopt},
    };
    for (const auto& c : cases) {
        RunWorkRecord record;
        record.plan_items = items(c.plan);
        record.calls_since_plan_change = 12;
        const auto text = checklist_stall_nudge(record, std::chrono::steady_clock::time_point{});
        EXPECT_EQ(record.calls_since_plan_change, 0u);
        if (!c.named) {
            EXPECT_EQ(text, std::nullopt);
            continue;
        }
        EXPECT_EQ(text, "Your checklist has not moved in 12 steps or 10 minutes; the user is watching it. The current "
                        "step is: \"" + *c.named +
                            "\". If it is finished, call update_plan now and mark it done with the next step "
                            "in_progress. If it is stuck, change approach or mark it skipped and say why - do not "
                            "keep circling on it.");
    }
}

TEST(PlanNotDoneCheck, NudgesTwiceWithTheOpenStepsThenNotes) {
    RunWorkRecord one;
    one.plan_items = items({{"Read", PlanStatus::done}, {"Write the parser", PlanStatus::in_progress}});
    EXPECT_EQ(plan_not_done_check(one),
              CheckOutcome::nudge("Not done yet: your plan still has 1 open step:\n- Write the parser\nFinish them, "
                                  "then call update_plan with each one marked done. A step that turned out not to be "
                                  "needed is marked skipped - say why in your summary. Then call done again."));

    RunWorkRecord three;
    three.plan_items = items({{"A", PlanStatus::pending},
                              {"B", PlanStatus::done},
                              {"C", PlanStatus::in_progress},
                              {"D", PlanStatus::skipped},
                              {"E", PlanStatus::pending}});
    const CheckOutcome first = plan_not_done_check(three);
    EXPECT_EQ(first.kind, CheckOutcome::Kind::nudge);
    EXPECT_TRUE(first.text.starts_with("Not done yet: your plan still has 3 open steps:\n- A\n- C\n- E\nFinish"))
        << first.text;
    EXPECT_EQ(plan_not_done_check(three), first);
    EXPECT_EQ(plan_not_done_check(three), CheckOutcome::note("\n\nNot finished from the plan:\n- A\n- C\n- E"));
    EXPECT_EQ(three.plan_nudges, 2u);

    RunWorkRecord finished;
    finished.plan_items = items({{"A", PlanStatus::done}, {"B", PlanStatus::skipped}});
    EXPECT_EQ(plan_not_done_check(finished), CheckOutcome::none());
    RunWorkRecord no_plan;
    EXPECT_EQ(plan_not_done_check(no_plan), CheckOutcome::none());
}

TEST(DoneSummary, TakesAStringSummaryAsItIs) {
    EXPECT_EQ(done_summary(json{{"summary", "Built it."}}), "Built it.");
    EXPECT_EQ(done_summary(json{{"summary", ""}}), "");
    EXPECT_EQ(done_summary(json{{"summary", 42}}), "Finished.");
    EXPECT_EQ(done_summary(json{{"summary", nullptr}}), "Finished.");
    EXPECT_EQ(done_summary(json::object()), "Finished.");
    EXPECT_EQ(done_summary(json::array({"summary"})), "Finished.");
}

TEST(NudgeMessage, OnlyTheRunItselfTellsTheUser) {
    test::Page page;
    StepContext context;
    context.session_id = "s-nudge";
    context.events = page.emitter;

    const llm::ChatMessage m = nudge_message(context, "Do the thing.", "Told to do the thing.");
    EXPECT_EQ(m.role, "user");
    EXPECT_EQ(m.content, "Do the thing.");
    EXPECT_FALSE(m.images || m.tool_calls || m.tool_call_id || m.tool_name || m.provider_state);
    auto notices = page.of("notice");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["sessionId"], "s-nudge");
    EXPECT_EQ(notices[0]["text"], "Told to do the thing.");

    context.depth = 1;
    EXPECT_EQ(nudge_message(context, "Again.", "Told again.").content, "Again.");
    EXPECT_EQ(page.of("notice").size(), 1u) << "a subagent's nudge sends no notice";
}

}  // namespace
}  // namespace brind::agent
