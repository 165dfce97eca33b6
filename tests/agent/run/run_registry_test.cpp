#include "agent/run/run_registry.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using namespace brind::agent;

namespace {

std::vector<std::string> ids_of(const std::vector<SteerMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.id);
    return out;
}

}  // namespace

TEST(RunRegistryRuns, RegisterStopAndActivity) {
    RunRegistry runs;
    runs.stop_all_runs();  // empty map: nothing happens
    EXPECT_FALSE(runs.any_run_active());

    auto a = runs.register_run("s1");
    EXPECT_EQ(runs.register_run("s1"), a);  // same flag
    EXPECT_TRUE(runs.run_is_active("s1"));
    EXPECT_FALSE(runs.run_is_active("S1"));  // exact text

    runs.request_run_stop("unknown");
    EXPECT_FALSE(runs.run_is_active("unknown"));
    EXPECT_FALSE(a->raised());

    runs.request_run_stop("s1");
    EXPECT_TRUE(a->raised());
    EXPECT_EQ(runs.register_run("s1"), a);  // still the stopped flag
    EXPECT_FALSE(runs.run_is_active("s1"));

    auto b = runs.begin_run("s2");
    EXPECT_TRUE(runs.any_run_active());
    runs.stop_all_runs();
    EXPECT_TRUE(b->raised());
    EXPECT_FALSE(runs.any_run_active());  // entries remain, all stopped

    EXPECT_TRUE(runs.finish_run("s1", a).empty());
    EXPECT_FALSE(runs.queue_steer_message("s1", "m", "p", {}));  // entry gone
}

// Stop a turn and start the next one at once, before the first has wound down.
TEST(RunRegistryRuns, RestartBeforeFinishKeepsTurnsApart) {
    RunRegistry runs;
    auto first = runs.begin_run("s");
    EXPECT_EQ(runs.register_run("s"), first);  // the job reaches its own flag
    runs.request_run_stop("s");
    ASSERT_TRUE(first->raised());

    auto second = runs.begin_run("s");
    EXPECT_NE(second, first);
    EXPECT_FALSE(second->raised());
    EXPECT_TRUE(first->raised());  // the stopped turn stays stopped
    EXPECT_TRUE(runs.run_is_active("s"));
    EXPECT_TRUE(runs.queue_steer_message("s", "m1", "for the new turn", {}));

    // The old turn's clean-up leaves the new turn alone.
    EXPECT_TRUE(runs.finish_run("s", first).empty());
    EXPECT_TRUE(runs.run_is_active("s"));
    EXPECT_EQ(runs.register_run("s"), second);
    EXPECT_EQ(ids_of(runs.take_steer_messages("s")), std::vector<std::string>{"m1"});

    runs.request_run_stop("s");
    EXPECT_TRUE(second->raised());
    EXPECT_FALSE(runs.run_is_active("s"));
    EXPECT_TRUE(runs.finish_run("s", second).empty());
    EXPECT_NE(runs.register_run("s"), second);  // entry was removed: a new one is made
}

TEST(RunRegistryRuns, NewTurnStopsAnOlderOneStillRunning) {
    RunRegistry runs;
    auto first = runs.begin_run("s");
    auto second = runs.begin_run("s");
    EXPECT_TRUE(first->raised());
    EXPECT_FALSE(second->raised());
    EXPECT_FALSE(runs.finish_run("s", nullptr).size());
    EXPECT_TRUE(runs.run_is_active("s"));
}

TEST(RunRegistrySteering, LimitOrderAndLifetime) {
    RunRegistry runs;
    EXPECT_FALSE(runs.queue_steer_message("s", "early", "p", {}));
    EXPECT_TRUE(runs.take_steer_messages("s").empty());  // no list was created

    auto flag = runs.begin_run("s");
    runs.request_run_stop("s");  // the flag is not looked at
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(runs.queue_steer_message("s", "m" + std::to_string(i), "p", {})) << i;
    EXPECT_FALSE(runs.queue_steer_message("s", "m20", "p", {}));

    auto taken = runs.take_steer_messages("s");
    ASSERT_EQ(taken.size(), 20u);
    EXPECT_EQ(taken.front().id, "m0");
    EXPECT_EQ(taken.back().id, "m19");

    nlohmann::json attachment = {{"name", "a.png"}};
    EXPECT_TRUE(runs.queue_steer_message("s", "x", "first", {attachment}));
    EXPECT_TRUE(runs.queue_steer_message("s", "y", "second", {}));
    auto left = runs.finish_run("s", flag);
    ASSERT_EQ(ids_of(left), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(left[0].prompt, "first");
    EXPECT_EQ(left[0].attachments, std::vector<nlohmann::json>{attachment});
    EXPECT_FALSE(runs.queue_steer_message("s", "z", "late", {}));
    EXPECT_TRUE(runs.take_steer_messages("s").empty());
}
