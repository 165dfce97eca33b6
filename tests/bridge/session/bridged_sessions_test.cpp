// The live-session table under concurrent turns, stops and closes, and answers that reach
// only the session that asked.

#include <signal.h>

#include <future>
#include <thread>

#include "bridge/bridged_chat_fixture.hpp"

namespace brind::bridge::chat_test {
namespace {

using nlohmann::json;

std::future<shell::ReplyOutcome> run_async(commands::Dispatcher& d, json args) {
    return std::async(std::launch::async, [&d, args] { return testing::call_command(d, "bridge_run", args); });
}

std::vector<json> confirms(const std::vector<json>& events) {
    std::vector<json> out;
    for (const auto& e : events)
        if (e.value("kind", "") == "confirm") out.push_back(e);
    return out;
}

std::string last_text(const std::vector<json>& events) {
    std::string out;
    for (const auto& e : events)
        if (e.value("kind", "") == "completed") out = e.value("summary", "");
    return out;
}

TEST_F(BridgedChat, TwentyConcurrentTurnsOfOneChatStartOneChild) {
    std::vector<std::future<shell::ReplyOutcome>> replies;
    for (int i = 0; i < 20; ++i) replies.push_back(run_async(*dispatcher_, run_args("chat-c", "hang")));
    ASSERT_TRUE(testing::eventually([&] { return prompts_received() == 1; }));
    // Every refused call has its answer while the one turn still runs.
    auto ready = [&] {
        return std::ranges::count_if(replies, [](auto& r) {
            return r.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
    };
    ASSERT_TRUE(testing::eventually([&] { return ready() == 19; }));
    std::size_t refused = 0;
    std::optional<std::size_t> running;
    for (std::size_t i = 0; i < replies.size(); ++i) {
        if (replies[i].wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            running = i;
            continue;
        }
        const auto outcome = replies[i].get();
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.value, "This chat is already running. Wait for it to finish, or press Stop.");
        ++refused;
    }
    EXPECT_EQ(refused, 19u);
    ASSERT_TRUE(running);
    EXPECT_EQ(start_pids().size(), 1u);
    EXPECT_EQ(marked_processes(marker_).size(), 1u);
    ASSERT_TRUE(call("bridge_stop", {{"sessionId", "chat-c"}}).ok);
    EXPECT_TRUE(replies[*running].get().ok);
    EXPECT_EQ(kinds_of("chat-c").back(), "cancelled");
}

TEST_F(BridgedChat, CloseAndStopAllLeaveNoProcessOfAnySessionGroup) {
    use_script("grandchild,ignore_interrupt");
    for (const char* chat : {"chat-1", "chat-2"}) ASSERT_TRUE(run(chat, "hello").ok);
    ASSERT_TRUE(testing::eventually([&] { return marked_processes(marker_).size() == 4; }))
        << "two stand-ins, each with a grandchild holding its output";
    ASSERT_TRUE(call("bridge_close", {{"sessionId", "chat-1"}}).ok);
    EXPECT_FALSE(live("chat-1"));
    EXPECT_TRUE(testing::eventually([&] { return marked_processes(marker_).size() == 2; }));

    // A turn that ignores its interrupt, stopped with every other session.
    auto turn = run_async(*dispatcher_, run_args("chat-2", "hang"));
    ASSERT_TRUE(testing::eventually([&] { return prompts_received() == 3; }));
    ASSERT_TRUE(call("bridge_stop", {{"sessionId", nullptr}}).ok);
    EXPECT_TRUE(turn.get().ok);
    EXPECT_EQ(kinds_of("chat-2").back(), "cancelled");
    EXPECT_TRUE(testing::eventually([&] { return marked_processes(marker_).empty(); }));
}

TEST_F(BridgedChat, AnAnswerReachesOnlyTheSessionThatAsked) {
    use_script("ask");
    auto a = run_async(*dispatcher_, run_args("chat-a", "hello"));
    auto b = run_async(*dispatcher_, run_args("chat-b", "hello"));
    ASSERT_TRUE(testing::eventually([&] { return confirms(events_of("chat-a")).size() == 1 &&
                                                 confirms(events_of("chat-b")).size() == 1; }));
    const json ask_a = confirms(events_of("chat-a"))[0];
    const json ask_b = confirms(events_of("chat-b"))[0];
    // Both drivers asked under "q1"; the page sees ids of our own.
    for (const json& ask : {ask_a, ask_b}) {
        EXPECT_NE(ask["id"], "q1");
        EXPECT_EQ(ask["id"].get<std::string>().size(), 32u);
        EXPECT_EQ(ask["tool"], "Bash");
        EXPECT_EQ(ask["title"], "Run a command");
        EXPECT_EQ(ask["target"], "ls");
        EXPECT_EQ(ask["remember"], false);
    }
    EXPECT_NE(ask_a["id"], ask_b["id"]);
    EXPECT_EQ(call("bridge_answer", {{"requestId", "q1"}, {"allow", true}}).value, false);

    EXPECT_EQ(call("bridge_answer", {{"requestId", ask_a["id"]}, {"allow", true}}).value, true);
    ASSERT_TRUE(a.get().ok);
    EXPECT_EQ(last_text(events_of("chat-a")), "allowed");
    EXPECT_EQ(b.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "the other chat still waits";
    EXPECT_EQ(call("bridge_answer", {{"requestId", ask_a["id"]}, {"allow", false}}).value, false);

    EXPECT_EQ(call("bridge_answer", {{"requestId", ask_b["id"]}, {"allow", false}}).value, true);
    ASSERT_TRUE(b.get().ok);
    EXPECT_EQ(last_text(events_of("chat-b")), "denied");
}

TEST_F(BridgedChat, AStopDeniesWhatWaitsAndThePageCannotAnswerItLater) {
    use_script("ask");
    auto turn = run_async(*dispatcher_, run_args("chat-a", "hello"));
    ASSERT_TRUE(testing::eventually([&] { return confirms(events_of("chat-a")).size() == 1; }));
    const json ask = confirms(events_of("chat-a"))[0];
    ASSERT_TRUE(call("bridge_stop", {{"sessionId", "chat-a"}}).ok);
    ASSERT_TRUE(turn.get().ok);
    EXPECT_EQ(call("bridge_answer", {{"requestId", ask["id"]}, {"allow", true}}).value, false);
    EXPECT_EQ(log_lines(R"(IN {"id":"q1")").size(), 1u);
    EXPECT_NE(log_lines(R"(IN {"id":"q1")")[0].find(R"("allow":false)"), std::string::npos);
}

// A question that comes when no turn is live (the chat was stopped, or its turn is over)
// is answered no at once, and the page never sees it.
TEST_F(BridgedChat, AQuestionAfterAStopOrBetweenTurnsIsDeniedUnseen) {
    use_script("ask_on_cancel");
    auto turn = run_async(*dispatcher_, run_args("chat-d", "hang"));
    ASSERT_TRUE(testing::eventually([&] { return prompts_received() == 1; }));
    ASSERT_TRUE(call("bridge_stop", {{"sessionId", "chat-d"}}).ok);
    ASSERT_TRUE(turn.get().ok);
    ASSERT_TRUE(testing::eventually([&] { return log_lines(R"(IN {"id":"q2")").size() == 1; }))
        << "the question asked after the stop was never answered";
    EXPECT_NE(log_lines(R"(IN {"id":"q2")")[0].find(R"("allow":false)"), std::string::npos);
    EXPECT_TRUE(confirms(events_of("chat-d")).empty());

    ASSERT_TRUE(live("chat-d")) << "the stop came to rest";
    ASSERT_EQ(start_pids().size(), 1u);
    ASSERT_EQ(::kill(std::stoi(start_pids()[0]), SIGUSR1), 0);
    ASSERT_TRUE(testing::eventually([&] { return log_lines(R"(IN {"id":"q3")").size() == 1; }))
        << "the question asked between turns was never answered";
    EXPECT_NE(log_lines(R"(IN {"id":"q3")")[0].find(R"("allow":false)"), std::string::npos);
    EXPECT_TRUE(confirms(events_of("chat-d")).empty());
    ASSERT_TRUE(run("chat-d", "hello").ok);
    EXPECT_EQ(start_pids().size(), 1u) << "the same child carries on";
}

TEST_F(BridgedChat, StopsAndClosesOfChatsAndTheirSideSessions) {
    const std::string side = "chat-p~ask~1";
    ASSERT_TRUE(run("chat-p", "hello").ok);
    auto side_turn = run_async(*dispatcher_, run_args(side, "hang"));
    ASSERT_TRUE(testing::eventually([&] { return prompts_received() == 2; }));

    // The chat's own turn is not running: nothing goes to its child, but its side session stops.
    ASSERT_TRUE(call("bridge_stop", {{"sessionId", "chat-p"}}).ok);
    ASSERT_TRUE(side_turn.get().ok);
    EXPECT_EQ(kinds_of(side).back(), "cancelled");
    EXPECT_EQ(log_lines(R"(IN {"method":"cancel")").size(), 1u);
    EXPECT_TRUE(live("chat-p"));

    // An empty id closes nothing; a chat's close leaves its side session's entry.
    ASSERT_TRUE(call("bridge_close", {{"sessionId", ""}}).ok);
    EXPECT_TRUE(live("chat-p") && live(side));
    ASSERT_TRUE(call("bridge_close", {{"sessionId", "chat-p"}}).ok);
    EXPECT_FALSE(live("chat-p"));
    EXPECT_TRUE(live(side));
    // Unknown chats: nothing to stop or close, and no error.
    EXPECT_TRUE(call("bridge_stop", {{"sessionId", "nobody"}}).ok);
    EXPECT_TRUE(call("bridge_close", {{"sessionId", "nobody"}}).ok);
    EXPECT_EQ(call("bridge_active", {{"sessionId", "nobody"}}).value, false);
}

TEST_F(BridgedChat, ActiveReportsTheRunningFlagOnly) {
    ASSERT_TRUE(run("chat-f", "hello").ok);
    auto session = live("chat-f");
    ASSERT_TRUE(session);
    session->running->store(true);
    {
        std::lock_guard lock(session->child->mutex);
        session->child->value->kill_group();
    }
    EXPECT_EQ(call("bridge_active", {{"sessionId", "chat-f"}}).value, true)
        << "an ended child does not by itself end the turn";
    session->running->store(false);
    EXPECT_EQ(call("bridge_active", {{"sessionId", "chat-f"}}).value, false);
}

}  // namespace
}  // namespace brind::bridge::chat_test
