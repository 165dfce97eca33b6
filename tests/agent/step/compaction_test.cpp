// Conversation compaction: the transcript the model reads, the call on its own low-effort
// client within its time limit, and the summary message.
#include "agent/step/compaction.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/step_fixture.hpp"
#include "platform/clock.hpp"
#include "fixtures/wire_server.hpp"
#include "platform/runtime.hpp"

namespace brind::agent {
namespace {

using nlohmann::json;

llm::ChatMessage msg(std::string role, std::string content) {
    llm::ChatMessage m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
}

TEST(CompactionTranscript, PiecesAndPerMessageCut) {
    const std::string big = std::string(10'000, 'a') + std::string(10'000, 'z');
    const std::string summary = std::string(k_compaction_mark) + std::string(20'000, 's');
    const std::vector<llm::ChatMessage> history{msg("user", "Fix it"), msg("assistant", "Done"), msg("tool", big),
                                                msg("user", summary)};
    const std::string want = "User:\nFix it\n\nAssistant:\nDone\n\ntool:\n" + std::string(5'305, 'a') +
                             std::string(k_compaction_message_marker) + std::string(2'653, 'z') + "\n\nUser:\n" +
                             summary + "\n\n";
    EXPECT_EQ(compaction_transcript(history, "gpt-5.5"), want);
}

TEST(CompactionTranscript, TokenEstimate) {
    EXPECT_EQ(compaction_token_estimate(""), 0u);
    EXPECT_EQ(compaction_token_estimate("ab"), 1u);            // ceil(2 / 2.4)
    EXPECT_EQ(compaction_token_estimate("abcdefghijkl"), 5u);  // 12 / 2.4 exactly
    EXPECT_EQ(compaction_token_estimate("abcdefghijklm"), 6u);
    EXPECT_EQ(compaction_token_estimate("\u00e9\u65e5x"), 3u);  // two above U+007F, one ASCII
}

// A history well past the small models' budget: 30 messages of about 3,340 tokens each.
std::vector<llm::ChatMessage> long_history(bool summary_first) {
    std::vector<llm::ChatMessage> h;
    h.push_back(summary_first ? msg("user", std::string(k_compaction_mark) + std::string(24'000, 'p'))
                              : msg("user", std::string(7'990, 'p')));
    for (int i = 1; i < 30; ++i) h.push_back(msg(i % 2 ? "assistant" : "user", std::to_string(i) + std::string(7'990, 'm')));
    return h;
}

TEST(CompactionTranscript, BudgetKeepsFirstSummaryAndNewestPieces) {
    const std::string piece_text = "User:\n" + std::string(k_compaction_mark) + std::string(24'000, 'p') + "\n\n";
    const auto with_summary = long_history(true);
    const std::string t = compaction_transcript(with_summary, "claude-haiku-5-5-house");
    ASSERT_TRUE(t.starts_with(piece_text));
    const std::size_t note_at = piece_text.size();
    EXPECT_EQ(t.substr(note_at, 1), "(");
    // Room left: 45,000 - ~10,000 for the summary - the note; pieces of ~3,334 tokens: 10 fit.
    EXPECT_NE(t.find("(19 earlier messages left out here: the conversation is longer than this model reads at "
                     "once.)\n\nUser:\n20"),
              std::string::npos);
    EXPECT_TRUE(t.ends_with(std::string(7'990, 'm') + "\n\n"));
    EXPECT_LE(compaction_token_estimate(t), k_small_model_transcript_budget);

    const std::string t2 = compaction_transcript(long_history(false), "deepseek-v4.1-flash-house");
    EXPECT_TRUE(t2.starts_with("(17 earlier messages left out here: the conversation is longer than this model reads at once.)\n\nAssistant:\n17")) << t2.substr(0, 80);
    EXPECT_LE(compaction_token_estimate(t2), k_small_model_transcript_budget);

    std::string whole;
    for (const auto& m : with_summary)
        whole += (m.role == "user" ? "User" : "Assistant") + std::string(":\n") + m.content + "\n\n";
    EXPECT_EQ(compaction_transcript(with_summary, "gpt-5.5"), whole);
}

TEST(CompactionSummary, TrimsTheBriefing) {
    const llm::ChatMessage m = make_compaction_summary_message("  \n The work so far.\n\n ");
    EXPECT_EQ(m.role, "user");
    EXPECT_EQ(m.content, "[Auto-compacted] The earlier conversation was compacted to free the context window. "
                         "Summary:\n\nThe work so far.");
    EXPECT_FALSE(m.images || m.tool_calls || m.tool_call_id || m.tool_name || m.provider_state);
}

json usage_chunk(int prompt, int completion) {
    return {{"id", "c"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m"},
            {"choices", json::array()},
            {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}}}};
}

testing::WireReply briefing_reply(const std::string& text, int prompt, int completion, bool hold = false) {
    std::vector<json> evs = {test::chunk({{"role", "assistant"}, {"content", ""}}), test::chunk({{"content", text}}),
                             test::chunk(json::object(), "stop"), usage_chunk(prompt, completion)};
    testing::WireReply r = testing::WireReply::events(evs);
    if (hold) r.steps.insert(r.steps.begin(), testing::WireStep::hold());
    return r;
}

struct CompactionWire : ::testing::Test {
    testing::WireServer server;
    std::shared_ptr<RunClient> rc;
    std::vector<std::pair<std::string, llm::TokenUsage>> recorded;
    std::mutex recorded_mutex;
    runtime::CancelToken stop = runtime::make_cancel_token();

    void SetUp() override {
        state::ModelRoute route;
        route.provider = "custom-wire";
        route.model = "gpt-5-wire";
        route.key = "sk-compaction-test";
        route.base_url = server.base_url("/v1");
        route.effort = "high";
        rc = *open_run_client(route, "high", false, true, std::make_shared<llm::RuntimeKeys>());
    }
    CompactionCall call() {
        return CompactionCall{.run_client = rc, .model = "gpt-5-wire", .stop = stop.get(),
                              .record_usage = [this](std::string_view model, const llm::TokenUsage& u, bool d,
                                                     bool h) -> Result<void> {
                                  EXPECT_FALSE(d || h);
                                  std::lock_guard lock(recorded_mutex);
                                  recorded.emplace_back(std::string(model), u);
                                  return {};
                              }};
    }
    const std::vector<llm::ChatMessage> history{msg("user", "Add a login page"), msg("assistant", "Added it")};
};

TEST_F(CompactionWire, AsksForABriefingAtLowEffortAndRecordsUsage) {
    server.enqueue(briefing_reply("  The user wants a login page; it was added.\n", 120, 30));
    const auto got = compact_conversation(call(), history);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->briefing, "The user wants a login page; it was added.");
    EXPECT_EQ(got->usage.input, 120u);
    const json body = server.requests().at(0).json();
    EXPECT_EQ(body["reasoning_effort"], "low");
    EXPECT_FALSE(body.contains("tools"));
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["content"], std::string(k_compaction_prompt));
    EXPECT_EQ(body["messages"][1]["content"],
              "Compact this conversation:\n\nUser:\nAdd a login page\n\nAssistant:\nAdded it\n\n");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].first, "gpt-5-wire");

    // A blank briefing yields nothing, but its usage still counts; on the user's own key nothing is recorded.
    server.enqueue(briefing_reply(" \n ", 10, 2));
    EXPECT_FALSE(compact_conversation(call(), history));
    EXPECT_EQ(recorded.size(), 2u);
    rc->own_key.store(true);
    server.enqueue(briefing_reply("Brief.", 10, 2));
    EXPECT_TRUE(compact_conversation(call(), history));
    EXPECT_EQ(recorded.size(), 2u);
}

TEST_F(CompactionWire, OverlappingCompactionsLeaveTheRunsEffortAlone) {
    server.enqueue(briefing_reply("one", 1, 1, true));
    server.enqueue(briefing_reply("two", 1, 1, true));
    auto first = std::async(std::launch::async, [&] { return compact_conversation(call(), history); });
    auto second = std::async(std::launch::async, [&] { return compact_conversation(call(), history); });
    ASSERT_TRUE(server.wait_for_stalls(2));
    // While both wait for their briefings, a step of the run would use the run's own effort.
    EXPECT_EQ(rc->effort(), "high");
    server.release();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(rc->effort(), "high");
    EXPECT_EQ(rc->route().effort, "high");
    for (const auto& r : server.requests()) EXPECT_EQ(r.json()["reasoning_effort"], "low");
}

TEST_F(CompactionWire, StopAndTimeLimitYieldNothing) {
    testing::WireReply silent;
    silent.never_answer = true;
    server.enqueue(silent);
    auto pending = std::async(std::launch::async, [&] { return compact_conversation(call(), history); });
    ASSERT_TRUE(server.wait_for_requests(1));
    stop->raise();
    EXPECT_FALSE(pending.get());

    stop = runtime::make_cancel_token();
    server.enqueue(silent);
    {
        // The abandoned call may still read the clock after the test puts the system clock
        // back, so this one lives to the end of the program.
        static runtime::ManualClock clock;
        runtime::set_clock_for_tests(&clock);
        const auto before = clock.slept();
        EXPECT_FALSE(compact_conversation(call(), history));
        EXPECT_GE(clock.slept() - before, std::chrono::milliseconds(k_compaction_time_limit));
        runtime::set_clock_for_tests(nullptr);
    }
    EXPECT_EQ(rc->effort(), "high");
    EXPECT_TRUE(recorded.empty());
    server.release();
}

}  // namespace
}  // namespace brind::agent
