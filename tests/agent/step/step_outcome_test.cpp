#include "agent/step/step_outcome.hpp"

#include <gtest/gtest.h>

#include "agent/step_fixture.hpp"

namespace brind::agent {
namespace {

using nlohmann::json;

struct OutcomeRow {
    test::Page page;
    StepContext ctx;
    std::vector<llm::ChatMessage> history;

    explicit OutcomeRow(std::uint32_t depth = 0, json tools = json::array({{{"type", "function"}}})) {
        ctx.session_id = "sess-1";
        ctx.depth = depth;
        ctx.events = page.emitter;
        ctx.tools = std::move(tools);
    }
    std::vector<std::string> notices() {
        std::vector<std::string> out;
        for (const auto& e : page.of("notice")) out.push_back(e["text"]);
        return out;
    }
};

llm::ModelReply model_reply(std::string text, std::string finish = "stop", std::size_t reasoning_bytes = 0) {
    llm::ModelReply r;
    r.text = std::move(text);
    r.finish_reason = std::move(finish);
    r.reasoning = std::string(reasoning_bytes, 'r');
    return r;
}

TEST(StepOutcome, NudgeAfterEmptyTurnTable) {
    struct Case {
        std::string name;
        llm::ModelReply reply;
        std::optional<std::string_view> nudge;  // none: the turn ends
    };
    const std::vector<Case> cases = {
        {"narrated step", model_reply("I'll check the logs now."), k_narrated_step_nudge},
        {"asks the user", model_reply("Shall I go on?"), std::nullopt},
        {"full-width question mark", model_reply("I'll go on\xEF\xBC\x9F"), std::nullopt},
        {"ends with a colon", model_reply("Here is the plan:"), k_narrated_step_nudge},
        {"only the last paragraph counts", model_reply("I'll start now.\n\nlet me know if that works"), std::nullopt},
        {"plain answer", model_reply("The answer is 42."), std::nullopt},
        {"filipino intent", model_reply("Titingnan ko ang file."), k_narrated_step_nudge},
        {"empty, cut by length", model_reply("", "length"), k_overthought_nudge},
        {"empty, 20000 bytes of thought", model_reply("", "stop", 20'000), k_empty_turn_nudge},
        {"empty, 20001 bytes of thought", model_reply("", "stop", 20'001), k_overthought_nudge},
    };
    for (const auto& c : cases) {
        OutcomeRow o;
        std::uint32_t counter = 0;
        const bool went_on = nudge_after_empty_turn(o.ctx, o.history, c.reply, counter);
        ASSERT_EQ(went_on, c.nudge.has_value()) << c.name;
        if (!c.nudge) {
            EXPECT_TRUE(o.history.empty()) << c.name;
            continue;
        }
        EXPECT_EQ(counter, 1u);
        EXPECT_EQ(o.history.back().role, "user");
        EXPECT_EQ(o.history.back().content, *c.nudge) << c.name;
        // A reply with text goes into the history before the nudge.
        EXPECT_EQ(o.history.size(), c.reply.text.empty() ? 1u : 2u) << c.name;
        const auto notice = *c.nudge == k_overthought_nudge ? k_overthought_notice : k_paused_notice;
        EXPECT_EQ(o.notices(), std::vector<std::string>{std::string(notice)}) << c.name;
    }
}

TEST(StepOutcome, NudgesStopAfterTwoAndNeverWithoutTools) {
    OutcomeRow o;
    std::uint32_t counter = 0;
    EXPECT_TRUE(nudge_after_empty_turn(o.ctx, o.history, model_reply(""), counter));
    EXPECT_TRUE(nudge_after_empty_turn(o.ctx, o.history, model_reply(""), counter));
    EXPECT_FALSE(nudge_after_empty_turn(o.ctx, o.history, model_reply(""), counter));
    EXPECT_EQ(o.history.size(), 2u);

    for (json tools : {json(nullptr), json::array()}) {
        OutcomeRow none(0, tools);
        std::uint32_t c = 0;
        EXPECT_FALSE(nudge_after_empty_turn(none.ctx, none.history, model_reply(""), c));
    }

    // A helper gets the same messages but shows no notice.
    OutcomeRow helper(1);
    std::uint32_t c = 0;
    EXPECT_TRUE(nudge_after_empty_turn(helper.ctx, helper.history, model_reply("Let me read it."), c));
    EXPECT_EQ(helper.history.size(), 2u);
    EXPECT_TRUE(helper.notices().empty());
}

// After asking for full power the model is told to stop and say it will carry on once the
// user agrees; that closing line is not an untaken step.
TEST(StepOutcome, NoNudgeAfterAskingForFullPower) {
    auto step_calling = [](std::string name) {
        llm::ChatMessage m;
        m.role = "assistant";
        m.tool_calls = json::array({{{"id", "c1"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", "{}"}}}}});
        return m;
    };
    llm::ChatMessage result;
    result.role = "tool";
    result.tool_call_id = "c1";
    const llm::ModelReply closing = model_reply("This needs full power. Once you turn it on I will carry on automatically.");
    for (const auto& [tool, nudged] : {std::pair{"request_full_power", false}, std::pair{"read_file", true}}) {
        OutcomeRow o;
        o.history = {step_calling(tool), result};
        std::uint32_t counter = 0;
        EXPECT_EQ(nudge_after_empty_turn(o.ctx, o.history, closing, counter), nudged) << tool;
    }
    // An empty reply after the request still gets its nudge: the model said nothing at all.
    OutcomeRow o;
    o.history = {step_calling("request_full_power"), result};
    std::uint32_t counter = 0;
    EXPECT_TRUE(nudge_after_empty_turn(o.ctx, o.history, model_reply(""), counter));
}

TEST(StepOutcome, ContinuesTwiceAfterACutThenStops) {
    OutcomeRow o;
    std::uint32_t counter = 0;
    EXPECT_TRUE(continue_after_cutoff(o.ctx, o.history, "part one", counter));
    EXPECT_TRUE(continue_after_cutoff(o.ctx, o.history, "part two", counter));
    EXPECT_FALSE(continue_after_cutoff(o.ctx, o.history, "part three", counter));
    ASSERT_EQ(o.history.size(), 4u);
    EXPECT_EQ(o.history[0].role, "assistant");
    EXPECT_EQ(o.history[0].content, "part one");
    EXPECT_EQ(o.history[1].role, "user");
    EXPECT_EQ(o.history[1].content, k_cutoff_continue);
    EXPECT_EQ(o.notices(), (std::vector<std::string>{std::string(k_cutoff_notice), std::string(k_cutoff_notice),
                                                     std::string(k_cutoff_stop_notice)}));
}

TEST(StepOutcome, ToolCallMessageAndDoneSummary) {
    llm::ModelReply r = model_reply("Looking.");
    r.provider_state = json{{"reasoning_content", "hm"}};
    const std::vector<llm::ToolCall> calls = {{"c1", "read_file", json{{"path", "a"}, {"n", 1}}}};
    const auto m = build_tool_call_message(r, calls);
    EXPECT_EQ(m.role, "assistant");
    EXPECT_EQ(m.content, "Looking.");
    EXPECT_EQ(*m.tool_calls, json::parse(R"([{"id":"c1","type":"function",
        "function":{"name":"read_file","arguments":"{\"n\":1,\"path\":\"a\"}"}}])"));
    EXPECT_EQ(m.provider_state, r.provider_state);
    EXPECT_FALSE(m.images || m.tool_call_id || m.tool_name);

    EXPECT_EQ(normalize_done_summary("  Done. \n"), "Done.");
    EXPECT_EQ(normalize_done_summary(" \t"), "Finished.");
}

}  // namespace
}  // namespace brind::agent
