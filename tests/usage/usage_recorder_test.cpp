#include "usage/usage_book.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "usage/usage_cost.hpp"
#include "usage/usage_fixture.hpp"

namespace brind::usage {
namespace {

using test::entry;
using test::k_day;
using test::UsageHome;

TEST(UsageRecorder, ACallWithNoTokensTouchesNothing) {
    UsageHome home;
    EXPECT_TRUE(home.book->record_call_usage("m", CallCounts{}, true, true));
    EXPECT_TRUE(home.book->record_call_usage("m", CallCounts{.input = 5, .unmetered = true}, false, false));
    EXPECT_FALSE(std::filesystem::exists(home.dir));
    EXPECT_TRUE(home.ledger->entries().empty());
}

TEST(UsageRecorder, TheFirstCallStartsTheReportQueueAtZeroThenWritesTheEntry) {
    UsageHome home;
    test::price_unit_model();
    // The entry file cannot be written (a folder is in its place), so only the meta file shows
    // what came before it.
    std::filesystem::create_directories(home.file("usage.json"));
    EXPECT_FALSE(home.record(test::k_unit_model, 3));
    EXPECT_EQ(home.text("usage_meta.json"), R"({"reported_used":0,"reported_at":null,"pending":null,"seq":0})");

    // Once written, an existing meta file is never replaced by the baseline...
    std::filesystem::remove(home.file("usage.json"));
    ASSERT_TRUE(home.record(test::k_unit_model, 3));
    const auto stored = home.stored("usage.json");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    UsageMeta marked{.reported_used = 9, .reported_at = 1};
    ASSERT_TRUE(save_usage_meta(home.dir, std::nullopt, marked));
    ASSERT_TRUE(home.record(test::k_unit_model, 3));
    EXPECT_EQ(load_usage_meta(home.dir, std::nullopt), marked);
    // ...nor written for a store that already has entries.
    std::filesystem::remove(home.file("usage_meta.json"));
    ASSERT_TRUE(home.record(test::k_unit_model, 3));
    EXPECT_FALSE(std::filesystem::exists(home.file("usage_meta.json")));
}

TEST(UsageRecorder, WeightsAreTheCostTimesTheRunsFactorRounded) {
    UsageHome home;
    test::price_unit_model();
    struct Case {
        std::uint64_t cache;  // the cost, one unit per token
        bool doubled, halved;
        std::uint64_t weight;
    };
    const std::vector<Case> cases = {
        {3, false, true, 2}, {3, true, true, 6}, {3, true, false, 6}, {7, false, true, 4},
        {5, true, false, 10}, {5, false, false, 5}, {1, false, true, 1},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(usage_entry_cost(entry(test::k_unit_model, test::k_quiet_noon, 0, 0, c.cache)), c.cache);
        ASSERT_TRUE(home.record(test::k_unit_model, c.cache, c.doubled, c.halved));
        const auto last = home.ledger->entries().back();
        EXPECT_EQ(last.weight, std::optional<std::uint64_t>(c.weight)) << c.cache << c.doubled << c.halved;
        EXPECT_EQ(last.ts, test::k_quiet_noon);
        EXPECT_EQ(last.model, test::k_unit_model);
        EXPECT_EQ(last.cache, c.cache);
    }
    // A call that costs nothing weighs nothing, whatever the flags.
    ASSERT_TRUE(home.book->record_call_usage(std::string(state::k_fusion_model), CallCounts{.input = 100}, true, false));
    EXPECT_EQ(home.ledger->entries().back().weight, std::optional<std::uint64_t>(0));
    // The file holds what memory holds.
    EXPECT_EQ(home.stored("usage.json"), home.ledger->entries());
}

TEST(UsageRecorder, EntriesOfThirtyTwoDaysAndOlderAreDropped) {
    UsageHome home;
    const std::uint64_t now = test::k_quiet_noon;
    home.ledger->with_entries([&](std::vector<state::UsageEntry>& entries) {
        entries = {entry("33 days", now - 33 * k_day, 1, 0, 0, 1), entry("32 days", now - 32 * k_day, 1, 0, 0, 1),
                   entry("a ms younger", now - 32 * k_day + 1, 1, 0, 0, 1),
                   entry("31 days", now - 31 * k_day, 1, 0, 0, 1), entry("future", now + k_day, 1, 0, 0, 1)};
    });
    ASSERT_TRUE(home.record("new", 1));
    const auto stored = home.stored("usage.json");
    ASSERT_TRUE(stored);
    std::vector<std::string> kept;
    for (const auto& e : *stored) kept.push_back(e.model);
    EXPECT_EQ(kept, (std::vector<std::string>{"a ms younger", "31 days", "future", "new"}));
}

TEST(UsageRecorder, AtMostFortyThousandEntriesAreKeptTheNewest) {
    UsageHome home;
    home.ledger->with_entries([&](std::vector<state::UsageEntry>& entries) {
        for (std::uint64_t i = 0; i < k_usage_entries_kept; ++i)
            entries.push_back(entry("m" + std::to_string(i), test::k_quiet_noon - k_usage_entries_kept + i, 1, 0, 0, 1));
    });
    ASSERT_TRUE(home.record("newest", 1));
    const auto stored = home.stored("usage.json");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), k_usage_entries_kept);
    EXPECT_EQ(stored->front().model, "m1");
    EXPECT_EQ(stored->back().model, "newest");
}

TEST(UsageRecorder, AFailedWriteKeepsTheEntryForTheNextGoodOne) {
    UsageHome home;
    std::filesystem::create_directories(home.file("usage.json"));
    const auto failed = home.record("first", 10);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().long_form().find("usage.json"), std::string::npos) << failed.error().long_form();
    EXPECT_EQ(home.ledger->entries().size(), 1u);
    std::filesystem::remove(home.file("usage.json"));
    home.clock.advance(std::chrono::milliseconds(5));
    ASSERT_TRUE(home.record("second", 10));
    const auto stored = home.stored("usage.json");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ((*stored)[0].model, "first");
    EXPECT_EQ((*stored)[1].model, "second");
    EXPECT_EQ((*stored)[1].ts, test::k_quiet_noon + 5);

    // Without a data folder the error is the design's text, and memory still keeps the call.
    auto ledger = std::make_shared<state::UsageLedger>();
    UsageBook homeless(ledger, std::nullopt);
    EXPECT_EQ(homeless.record_call_usage("m", CallCounts{.input = 1}, false, false).error().message(),
              "no app data dir");
    EXPECT_EQ(ledger->entries().size(), 1u);
}

}  // namespace
}  // namespace brind::usage
