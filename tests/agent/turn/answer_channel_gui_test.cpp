// Answers typed into the real page travel the real command channel: a text that gives a key
// twice is refused there, before any answer is delivered.
#include "agent/run/answers.hpp"
#include "agent/page_harness.hpp"
#include "agent/turn/agent_commands.hpp"
#include "commands/dispatcher.hpp"
#include "platform/runtime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace brind::agent {
using nlohmann::json;

namespace {

TEST(AnswerChannelPage, AnAnswerWithAKeyGivenTwiceIsRefusedAndTheQuestionWaits) {
    if (!brind::testing::PageHarness::have_display()) GTEST_SKIP() << "no display (run under xvfb-run)";
    commands::Dispatcher dispatcher{runtime::spawn};
    agent::register_agent_commands(dispatcher);
    brind::testing::PageHarness h;
    h.builder.command_handler = [&](shell::Invocation&& call) { return dispatcher.dispatch_invoke(std::move(call)); };
    auto pending = agent::question_answers().open("chat-1");
    const std::string id = pending.id();

    std::string why;
    const bool ran = h.run([&] {
        ASSERT_TRUE(h.page_ready("main"));
        // JSON.stringify never writes a key twice, so the text is posted as it stands.
        const std::string twice = R"({"cmd":"agent_answer","args":{"id":")" + id +
                                  R"(","answer":{"answers":[],"answers":[{"values":["yes"]}]}}})";
        auto refused = h.js("main", "return JSON.parse(await window.webkit.messageHandlers.brind.postMessage(" +
                                        json(twice).dump() + "));");
        ASSERT_TRUE(refused) << refused.error().message();
        EXPECT_EQ((*refused)["ok"], false);
        EXPECT_TRUE((*refused)["error"].get<std::string>().starts_with(
            "invalid command message: duplicate field `answers` at line 1 column "))
            << refused->dump();
        EXPECT_TRUE(agent::question_answers().holds(id)) << "nothing was delivered";

        auto answered = h.js("main", "return await window.__brind.invoke('agent_answer', {id: " + json(id).dump() +
                                         ", answer: {answers: [{values: ['yes']}]}});");
        ASSERT_TRUE(answered) << answered.error().message();
        EXPECT_EQ(*answered, json(true));
    }, &why);
    ASSERT_TRUE(ran) << why;
    auto got = pending.wait(nullptr);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->answers, (std::vector<agent::AskReply>{{{"yes"}, false, false}}));
}

}  // namespace

}  // namespace brind::agent
