// Keeping the history small before a step: the trim of old results and pictures, and the
// one compaction of the small house model's context.
#include "agent/step/history_upkeep.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/step/compaction.hpp"
#include "agent/step/loop_utilities.hpp"
#include "agent/step_fixture.hpp"
#include "fixtures/wire_server.hpp"
#include "platform/text.hpp"

namespace brind::agent {
namespace {

llm::ChatMessage upkeep_msg(std::string role, std::string content) {
    llm::ChatMessage m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
}

TEST(TrimOldToolResults, OldestResultsAndPictures) {
    std::vector<llm::ChatMessage> h;
    h.push_back(upkeep_msg("tool", std::string(5'000, 'a')));
    h.push_back(upkeep_msg("tool", std::string(1'000, 'b')));  // old but already short
    h.push_back(upkeep_msg("user", "look"));
    for (int i = 0; i < 8; ++i) h.push_back(upkeep_msg("tool", std::string(5'000, 'n')));
    const auto before = h;
    EXPECT_TRUE(trim_old_tool_results(h, 8, 1'200, 2));
    EXPECT_EQ(text::char_count(h[0].content), 1'200u);
    EXPECT_NE(h[0].content.find(k_trim_marker), std::string::npos);
    EXPECT_EQ(h[1], before[1]);
    for (std::size_t i = 2; i < h.size(); ++i) EXPECT_EQ(h[i], before[i]);
    EXPECT_FALSE(trim_old_tool_results(h, 8, 1'200, 2));

    // A result saved in the project keeps naming its file.
    std::vector<llm::ChatMessage> saved{
        upkeep_msg("tool", std::string(3'000, 'x') + "the full result is saved at .brindlemarsh/results/x.txt - read the "
                                                     "rest with read_file offset/limit" + std::string(3'000, 'y'))};
    EXPECT_TRUE(trim_old_tool_results(saved, 0, 1'200, 2));
    EXPECT_NE(saved[0].content.find("\n... (trimmed for the conversation; the full result is saved at "
                                    ".brindlemarsh/results/x.txt - read the rest with read_file offset/limit) ...\n"),
              std::string::npos);

    std::vector<llm::ChatMessage> pictures(3, upkeep_msg("user", "shot"));
    for (auto& m : pictures) m.images = std::vector<std::string>{"data:image/png;base64,AAAA"};
    EXPECT_TRUE(trim_old_tool_results(pictures, 8, 1'200, 2));
    EXPECT_FALSE(pictures[0].images);
    EXPECT_EQ(pictures[0].content, "shot" + std::string(k_dropped_picture_note));
    EXPECT_TRUE(pictures[1].images && pictures[2].images);
    EXPECT_EQ(pictures[2].content, "shot");
}

struct AutoCompaction : ::testing::Test {
    testing::WireServer server;
    test::Page page;
    StepContext ctx;
    std::vector<llm::ChatMessage> history;
    std::size_t turn_start = 0;
    ContextMemo memo;

    void open(std::string model) {
        open_loopback_step(ctx, page, server.base_url("/v1"), "s-upkeep", std::move(model));
    }
    // The system message, 20 earlier messages, this turn's user message and `tail` after it.
    void fill(std::vector<llm::ChatMessage> tail, bool earlier_are_summaries = false) {
        history = {upkeep_msg("system", "You help.")};
        for (int i = 0; i < 20; ++i)
            history.push_back(upkeep_msg(i % 2 ? "assistant" : "user",
                                         (earlier_are_summaries ? std::string(k_compaction_mark) : std::string()) +
                                             "earlier " + std::to_string(i)));
        history.push_back(upkeep_msg("user", "Go on"));
        turn_start = history.size();
        for (auto& m : tail) history.push_back(std::move(m));
    }
    void enqueue_briefing() {
        server.enqueue(test::text_reply({"Briefing of the earlier work."}));
    }
};

TEST_F(AutoCompaction, MemoPlusNewMessagesDecides) {
    open("claude-haiku-5-5-house");
    // 1,500 estimated tokens since the last call (3.5 characters a token): below the threshold.
    fill({upkeep_msg("tool", std::string(5'250, 'r'))});
    memo = {.valid = true, .tokens = 70'000, .messages = turn_start, .compaction_tried = false};
    const auto before = history;
    ASSERT_TRUE(auto_compact_history(ctx, history, turn_start, memo));
    EXPECT_EQ(history, before);
    EXPECT_TRUE(memo.valid);
    EXPECT_TRUE(server.requests().empty());

    // 2,500: compacted; messages 1 to 20 become one summary and the turn's start moves back 19.
    fill({upkeep_msg("tool", std::string(8'750, 'r'))});
    memo = {.valid = true, .tokens = 70'000, .messages = turn_start, .compaction_tried = false};
    enqueue_briefing();
    ASSERT_TRUE(auto_compact_history(ctx, history, turn_start, memo));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(turn_start, 3u);
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[1], make_compaction_summary_message("Briefing of the earlier work."));
    EXPECT_EQ(history[2].content, "Go on");
    EXPECT_FALSE(memo.valid);
    EXPECT_TRUE(memo.compaction_tried);
    EXPECT_EQ(page.of("notice").size(), 1u);
    EXPECT_EQ(page.of("notice").at(0)["text"], std::string(k_long_chat_notice));

    // Once per run: a later big context is only trimmed.
    fill({upkeep_msg("tool", std::string(8'750, 'r'))});
    memo.valid = true;
    memo.tokens = 70'000;
    memo.messages = turn_start;
    ASSERT_TRUE(auto_compact_history(ctx, history, turn_start, memo));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(AutoCompaction, EarlierSummariesAreNotCompactedAgainButTheTurnIsTrimmed) {
    open("claude-haiku-5-5-house");
    std::vector<llm::ChatMessage> results;
    for (int i = 0; i < 5; ++i) results.push_back(upkeep_msg("tool", std::string(60'000, 'q')));
    fill(results, true);
    ASSERT_TRUE(auto_compact_history(ctx, history, turn_start, memo));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(memo.compaction_tried);
    for (std::size_t i = turn_start; i < turn_start + 3; ++i) EXPECT_EQ(text::char_count(history[i].content), 400u);
    EXPECT_EQ(history.back().content.size(), 60'000u);
    EXPECT_EQ(page.of("notice").size(), 1u);
}

TEST_F(AutoCompaction, OtherModelsAndStops) {
    std::vector<llm::ChatMessage> results;
    for (int i = 0; i < 5; ++i) results.push_back(upkeep_msg("tool", std::string(60'000, 'q')));
    open("gpt-5.5");
    fill(results);
    const auto before = history;
    ASSERT_TRUE(auto_compact_history(ctx, history, turn_start, memo));
    EXPECT_EQ(history, before);

    // A stop while the briefing is written ends the loop with "cancelled".
    open("claude-haiku-5-5-house");
    fill(results);
    testing::WireReply silent;
    silent.never_answer = true;
    server.enqueue(silent);
    ctx.stop->raise();
    const auto got = auto_compact_history(ctx, history, turn_start, memo);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "cancelled");
    server.release();
}

}  // namespace
}  // namespace brind::agent
