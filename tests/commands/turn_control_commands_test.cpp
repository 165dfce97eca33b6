#include "agent/answers.hpp"
#include "agent/turn_control.hpp"
#include "commands/agent_commands.hpp"
#include "commands/dispatcher.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>

using namespace brind;
using namespace brind::commands;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The turn-control commands on a dispatcher that runs tasks inline, over a fresh state.
struct Commands {
    Dispatcher dispatcher{[](std::function<void()> task) { task(); }};
    std::shared_ptr<state::AppState> state = state::AppState::create(state::fresh_settings(), std::nullopt);

    Commands() {
        register_turn_control_commands(dispatcher);
        state::reset_app_state_for_tests();
        state::install_app_state(state);
    }
    ~Commands() { state::reset_app_state_for_tests(); }

    shell::ReplyOutcome call(const std::string& name, json args, const std::string& window = "main") {
        std::optional<shell::ReplyOutcome> outcome;
        shell::Invocation invocation;
        invocation.name = name;
        invocation.payload = std::move(args);
        invocation.webview_label = window;
        invocation.reply = shell::Reply([&](shell::ReplyOutcome o) { outcome = std::move(o); });
        EXPECT_TRUE(dispatcher.dispatch_invoke(std::move(invocation), nullptr));
        EXPECT_TRUE(outcome) << name << " did not settle";
        return outcome.value_or(shell::ReplyOutcome{false, "unsettled"});
    }
};

TEST(AnswerCommands, OnlyTheMainWindowAnswersAndOnlyKnownIds) {
    Commands c;
    auto pending = agent::approval_answers().open("chat-1");
    const std::string id = pending.id();
    auto waiter = std::async(std::launch::async, [&] { return pending.wait(nullptr); });

    for (const char* window : {"cu-overlay", "pane", ""}) {
        auto refused = c.call("agent_confirm", {{"id", id}, {"allow", true}, {"remember", true}}, window);
        EXPECT_FALSE(refused.ok) << window;
        EXPECT_EQ(refused.value, "Only the main window can answer the agent.") << window;
    }
    auto unknown = c.call("agent_confirm", {{"id", "confirm-1"}, {"allow", true}, {"remember", true}});
    EXPECT_TRUE(unknown.ok);
    EXPECT_EQ(unknown.value, false);
    EXPECT_TRUE(agent::approval_answers().holds(id)) << "nothing was delivered";

    auto first = c.call("agent_confirm", {{"id", id}, {"allow", true}, {"remember", false}});
    EXPECT_EQ(first.value, true);
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    auto got = waiter.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (agent::ApprovalAnswer{true, false}));
    EXPECT_EQ(c.call("agent_confirm", {{"id", id}, {"allow", false}, {"remember", false}}).value, false);
}

TEST(AnswerCommands, QuestionAnswersAreReadBeforeAnythingIsDelivered) {
    Commands c;
    auto pending = agent::question_answers().open("chat-1");
    const std::string id = pending.id();

    auto bad = c.call("agent_answer", {{"id", id}, {"answer", {{"cancelled", true}}}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.value, "invalid args `answer` for command `agent_answer`: missing field `answers`");
    auto missing = c.call("agent_answer", {{"id", id}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "invalid args `answer` for command `agent_answer`: command agent_answer missing "
                             "required key answer");
    EXPECT_FALSE(c.call("agent_answer", {{"id", id}, {"answer", {{"answers", json::array()}}}}, "pane").ok);
    EXPECT_TRUE(agent::question_answers().holds(id)) << "the question keeps waiting";

    auto good = c.call("agent_answer", {{"id", id}, {"answer", {{"answers", json::array()}}}});
    EXPECT_TRUE(good.ok);
    EXPECT_EQ(good.value, true);
    auto got = pending.wait(nullptr);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, agent::AskAnswer{});
}

TEST(AnswerCommands, DialogRepliesAnswerNullWhetherOrNotADialogWaits) {
    Commands c;
    auto pending = agent::dialog_answers().open("chat-1");
    const std::string id = pending.id();
    EXPECT_EQ(c.call("pi_ui_response", {{"id", "dialog-unknown"}, {"answer", json::object()}}).value, nullptr);
    EXPECT_FALSE(c.call("pi_ui_response", {{"id", id}, {"answer", {{"value", "a"}}}}, "cu-overlay").ok);
    auto bad = c.call("pi_ui_response", {{"id", id}, {"answer", {{"confirmed", "yes"}}}});
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(agent::dialog_answers().holds(id));

    auto good = c.call("pi_ui_response", {{"id", id}, {"answer", {{"value", "a"}, {"cancelled", nullptr}}}});
    EXPECT_TRUE(good.ok);
    EXPECT_EQ(good.value, nullptr);
    EXPECT_EQ(c.call("pi_ui_response", {{"id", id}, {"answer", json::object()}}).value, nullptr);
    auto got = pending.wait_for(nullptr, 1ms);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(**got, (agent::UiDialogAnswer{"a", {}, {}}));
}

TEST(TurnControlCommands, StopAndSteerReachTheRunningTurn) {
    Commands c;
    auto stop = c.state->begin_run("chat-1");
    auto steer = [&](json extra, const std::string& window = "main") {
        json args = {{"sessionId", "chat-1"}, {"id", "m1"}, {"prompt", "also this"}};
        args.update(extra);
        return c.call("steer_agent", args, window);
    };
    auto foreign = steer(json::object(), "pane");
    EXPECT_FALSE(foreign.ok);
    EXPECT_EQ(foreign.value, "Only the main window can steer the agent.");
    EXPECT_EQ(steer({{"attachments", nullptr}}).value, true);
    EXPECT_EQ(steer(json::object()).value, true);
    const json file = {{"path", "/tmp/a.png"}, {"name", "a.png"}, {"kind", "image"}, {"mime", "image/png"}, {"size", 3}};
    EXPECT_EQ(steer({{"attachments", json::array({file})}}).value, true);
    EXPECT_FALSE(steer({{"attachments", json::array({"not a record"})}}).ok);
    auto unreadable = steer({{"attachments", json::array({json{{"path", "/tmp/a.png"}}})}});
    EXPECT_FALSE(unreadable.ok);
    EXPECT_EQ(unreadable.value, "invalid args `attachments` for command `steer_agent`: missing field `name`");
    auto queued = c.state->take_steer_messages("chat-1");
    ASSERT_EQ(queued.size(), 3u) << "refused messages are not queued";
    EXPECT_TRUE(queued[0].attachments.empty());
    EXPECT_TRUE(queued[1].attachments.empty());
    ASSERT_EQ(queued[2].attachments.size(), 1u);
    EXPECT_EQ(queued[2].attachments[0], file);
    EXPECT_EQ(queued[0].prompt, "also this");

    EXPECT_EQ(c.call("stop_agent", {{"sessionId", "nobody"}}).value, nullptr);
    EXPECT_FALSE(stop->raised());
    auto bad = c.call("stop_agent", {{"sessionId", 7}});
    EXPECT_FALSE(bad.ok);
    EXPECT_FALSE(stop->raised());
    // The control overlay's Stop button works too.
    EXPECT_EQ(c.call("stop_agent", {{"sessionId", " chat-1 "}}, "cu-overlay").value, nullptr);
    EXPECT_TRUE(stop->raised());
    EXPECT_EQ(steer(json::object()).value, true) << "a stopping turn still takes messages until it ends";
    (void)c.state->finish_run("chat-1", stop);
    EXPECT_EQ(steer(json::object()).value, false);
}

}  // namespace
