#include "agent/turn/turn_control.hpp"

#include "agent/run/run_registry.hpp"
#include "state/settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace brind::agent {

namespace {

// Two running turns and a desktop whose hand-back is recorded.
struct Turns {
    std::shared_ptr<RunRegistry> runs = std::make_shared<RunRegistry>();
    runtime::CancelToken a = runs->begin_run("chat-a");
    runtime::CancelToken b = runs->begin_run("chat-b");
    int restores = 0;
    std::vector<std::string> asked;
    bool other_chat_busy = false;

    DesktopHandback desktop() {
        return {[this](const std::string& s) {
                    asked.push_back(s);
                    return other_chat_busy;
                },
                [this] { ++restores; }};
    }
};

TEST(StopAgent, StopsTheNamedTurnOrEveryTurn) {
    struct Case {
        std::optional<std::string> session;
        bool a_stopped, b_stopped;
    };
    const Case cases[] = {
        {"chat-a", true, false},
        {" \tchat-a\u3000", true, false},  // Unicode white space around the id
        {"chat-unknown", false, false},    // harmless: nothing else is touched
        {"", true, true},
        {"   ", true, true},
        {std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        Turns t;
        stop_agent(*t.runs, c.session, t.desktop());
        const std::string label = c.session ? "\"" + *c.session + "\"" : "none";
        EXPECT_EQ(t.a->raised(), c.a_stopped) << label;
        EXPECT_EQ(t.b->raised(), c.b_stopped) << label;
        EXPECT_EQ(t.restores, 1) << label << ": the desktop comes back";
    }
}

TEST(StopAgent, LeavesTheDesktopToAnotherChatThatUsesIt) {
    Turns t;
    t.other_chat_busy = true;
    stop_agent(*t.runs, "  chat-a ", t.desktop());
    EXPECT_TRUE(t.a->raised());
    EXPECT_EQ(t.restores, 0);
    EXPECT_EQ(t.asked, std::vector<std::string>{"chat-a"});

    // A stop of every turn gives the desktop back whoever holds it.
    stop_agent(*t.runs, std::nullopt, t.desktop());
    EXPECT_EQ(t.restores, 1);
    EXPECT_TRUE(t.b->raised());

    // Without a desktop to give back the stop still works.
    Turns bare;
    stop_agent(*bare.runs, "chat-b", DesktopHandback{});
    EXPECT_TRUE(bare.b->raised());
}

TEST(SteerAgent, QueuesUpToTwentyForARunningTurn) {
    Turns t;
    for (int i = 1; i <= 20; ++i)
        ASSERT_TRUE(steer_agent(*t.runs, "chat-a", "m" + std::to_string(i), "p", {})) << i;
    EXPECT_FALSE(steer_agent(*t.runs, "chat-a", "m21", "p", {})) << "the 21st is refused";
    EXPECT_TRUE(steer_agent(*t.runs, "chat-b", "other", "p", {})) << "the limit is per session";

    auto taken = t.runs->take_steer_messages("chat-a");
    ASSERT_EQ(taken.size(), 20u);
    for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i].id, "m" + std::to_string(i + 1));
    EXPECT_TRUE(steer_agent(*t.runs, "chat-a", "m22", "after", {nlohmann::json{{"path", "/tmp/x"}}}))
        << "once taken in, a new list starts";
    auto next = t.runs->take_steer_messages("chat-a");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].prompt, "after");
    EXPECT_EQ(next[0].attachments.size(), 1u);
}

TEST(SteerAgent, ASessionWithoutARunningTurnKeepsNothing) {
    Turns t;
    EXPECT_FALSE(steer_agent(*t.runs, "chat-idle", "m1", "hello", {}));
    EXPECT_FALSE(steer_agent(*t.runs, " chat-a", "m1", "hello", {})) << "ids are compared exactly";
    // A run that starts later finds no message from before it.
    auto later = t.runs->begin_run("chat-idle");
    EXPECT_TRUE(t.runs->take_steer_messages("chat-idle").empty());
    EXPECT_TRUE(t.runs->take_steer_messages(" chat-a").empty());
}

}  // namespace

}  // namespace brind::agent
