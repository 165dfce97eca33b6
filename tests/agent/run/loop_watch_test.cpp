#include "agent/run/loop_watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brind::agent {
namespace {

// Feeds each sentence followed by a space; returns the 1-based index of the first that fired
// (0 when none did).
int first_firing(LoopWatch& w, const std::vector<std::string>& sentences) {
    for (std::size_t i = 0; i < sentences.size(); ++i)
        if (feed_loop_watch(w, sentences[i] + " ")) return static_cast<int>(i) + 1;
    return 0;
}

TEST(LoopWatch, SentenceRules) {
    struct Case {
        const char* name;
        bool answer_side;
        std::vector<std::string> sentences;
        int fires_at;
    };
    const std::vector<Case> cases = {
        {"meta talk fires on the fifth", true,
         {"I'll call the tool now.", "Ok making the call.", "Let me issue the call.", "Okay doing it now.",
          "Now I will call the tool for real."},
         5},
        {"announcements fire on the fourth", true,
         {"Let me open the file.", "Now I will check the tests.", "Let me look at the config.", "I will fix it."},
         4},
        {"announcements never fire in reasoning", false,
         {"Let me open the file.", "Now I will check the tests.", "Let me look at the config.", "I will fix it.",
          "Let me see more."},
         0},
        {"let me know is no announcement", true,
         {"Let me know if you need anything else.", "Let me know if you need anything else!",
          "Let me know what you think.", "Let me know when ready."},
         0},
        {"numbered steps are not repeats", true,
         {"Step 1 of 2.", "Step 1 of 2!", "Step 1 of 2?", "Step 1 of 2.", "Step 1 of 2!", "Step 1 of 2?",
          "Step 1 of 2."},
         0},
        {"code-like sentences are ignored", true,
         {"Call f(x) now.", "Call f(x) now.", "Call f(x) now.", "Call f(x) now.", "Call f(x) now.", "Call f(x) now.",
          "Call f(x) now."},
         0},
        {"table rows are ignored", true,
         {"| a | b |\n", "| a | b |\n", "| a | b |\n", "| a | b |\n", "| a | b |\n", "| a | b |\n"},
         0},
        {"still in reasoning is ignored", false,
         std::vector<std::string>(12, "Still working on the parser."),
         0},
    };
    for (const auto& c : cases) {
        LoopWatch w(c.answer_side);
        EXPECT_EQ(first_firing(w, c.sentences), c.fires_at) << c.name;
    }
}

TEST(LoopWatch, SameSentenceSpreadOrInARow) {
    LoopWatch spread(true);
    std::vector<std::string> s;
    for (int i = 0; i < 6; ++i) {
        s.push_back("The build is green again.");
        s.push_back("Different words number " + std::string(1, static_cast<char>('a' + i)) + " here.");
    }
    EXPECT_EQ(first_firing(spread, s), 11);  // the sixth copy
    EXPECT_TRUE(spread.reason->starts_with("same sentence 6 times: the build is green again"));

    LoopWatch row(false);  // short lines are not recorded, but the in-a-row count still sees them
    EXPECT_EQ(first_firing(row, std::vector<std::string>(10, "Hmm.")), 10);
    EXPECT_EQ(*row.reason, "same line 10 times in a row: hmm");
}

TEST(LoopWatch, SentencesInsideFencesAreSkipped) {
    LoopWatch w(true);
    feed_loop_watch(w, "```\n");
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(feed_loop_watch(w, "Let me open the file.\n"));
    EXPECT_TRUE(w.recent.empty());
    feed_loop_watch(w, "```\n");
    EXPECT_FALSE(feed_loop_watch(w, "Let me open the file.\n"));
    EXPECT_EQ(w.recent.size(), 1u);
}

TEST(LoopWatch, SplitsPiecesAtSentenceEnds) {
    LoopWatch w(true);
    EXPECT_FALSE(feed_loop_watch(w, "Let me open"));
    EXPECT_FALSE(feed_loop_watch(w, " the file."));  // a final "." waits for what follows
    EXPECT_TRUE(w.recent.empty());
    feed_loop_watch(w, " Then");
    ASSERT_EQ(w.recent.size(), 1u);
    EXPECT_EQ(w.recent.back().sentence, "let me open the file");
    EXPECT_EQ(w.pending, " Then");

    LoopWatch big(true);
    feed_loop_watch(big, std::string(2000, 'a'));
    EXPECT_EQ(big.pending.size(), 2000u);
    feed_loop_watch(big, "a");
    EXPECT_TRUE(big.pending.empty());
    EXPECT_EQ(big.recent.size(), 1u);
}

TEST(LoopWatch, LatestLinesNewestFirstAtMostSix) {
    LoopWatch w(true);
    for (int i = 0; i < 8; ++i) feed_loop_watch(w, "This is line " + std::string(1, static_cast<char>('a' + i)) + ".\n");
    EXPECT_EQ(latest_loop_lines(w),
              "this is line h | this is line g | this is line f | this is line e | this is line d | this is line c");
    EXPECT_EQ(latest_loop_lines(LoopWatch(true)), "");
}

}  // namespace
}  // namespace brind::agent
