#include "usage/usage_report.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "usage/usage_book.hpp"
#include "usage/usage_cost.hpp"
#include "usage/usage_fixture.hpp"

namespace brind::usage {
namespace {

using test::entry;
using test::UsageHome;

constexpr std::uint64_t k_heavy = 250'000'000;
using test::k_now;

UsageMeta baseline() { return UsageMeta{.reported_used = 0}; }

void fill(UsageHome& home, std::vector<state::UsageEntry> entries) {
    home.ledger->with_entries([&](std::vector<state::UsageEntry>& list) { list = std::move(entries); });
}

std::vector<std::string> models_of(const PendingReport& r) {
    std::vector<std::string> out;
    for (const auto& d : r.models) out.push_back(d.model + ":" + std::to_string(d.tokens));
    return out;
}

TEST(UsageReport, WhatTheNextReportCovers) {
    struct Case {
        const char* what;
        std::vector<state::UsageEntry> entries;
        std::optional<UsageMeta> meta;  // none: no meta file
        std::uint64_t used, due, at;
        std::vector<std::string> models;
        bool more;
    };
    const std::uint64_t t1 = k_now - 3000, t2 = k_now - 2000, t3 = k_now - 1000;
    const std::vector<Case> cases = {
        {"three heavy entries: the first goes alone",
         {entry("m", t1, 0, 0, 0, k_heavy), entry("m", t2, 0, 0, 0, k_heavy), entry("m", t3, 0, 0, 0, k_heavy)},
         baseline(), k_heavy, k_heavy, t1, {"m:250000000"}, true},
        {"entries of one time are never split",
         {entry("m", t2, 0, 0, 0, k_heavy), entry("n", t2, 0, 0, 0, k_heavy), entry("m", t3, 0, 0, 0, 1)},
         baseline(), 2 * k_heavy, 2 * k_heavy, t2, {"m:250000000", "n:250000000"}, true},
        {"entries of one time past the limit with nothing after: all of them, no more",
         {entry("m", t2, 0, 0, 0, k_heavy), entry("n", t2, 0, 0, 0, k_heavy)},
         baseline(), 2 * k_heavy, 2 * k_heavy, t2, {"m:250000000", "n:250000000"}, false},
        {"the first entry is taken however heavy",
         {entry("m", t1, 0, 0, 0, 900'000'000), entry("m", t2, 0, 0, 0, 1)},
         baseline(), 900'000'000, 900'000'000, t1, {"m:900000000"}, true},
        {"a batch exactly at the limit is not cut",
         {entry("m", t1, 0, 0, 0, 150'000'000), entry("m", t2, 0, 0, 0, k_heavy)},
         baseline(), 400'000'000, 400'000'000, t2, {"m:400000000"}, false},
        {"the cutoff: only newer entries are due, all of the week are used",
         {entry("a", t1, 1, 2, 3, 10), entry("b", t2, 1, 2, 3, 20), entry("c", t3, 4, 5, 6, 30)},
         UsageMeta{.reported_used = 60, .reported_at = t2}, 60, 30, t3, {"c:30"}, false},
        {"models by weight, ties in first-use order",
         {entry("a", t1, 0, 0, 0, 1), entry("b", t1, 0, 0, 0, 5), entry("a", t2, 0, 0, 0, 1), entry("c", t3, 0, 0, 0, 5)},
         baseline(), 12, 12, t3, {"b:5", "c:5", "a:2"}, false},
        {"nothing due",
         {entry("a", t1, 0, 0, 0, 10)},
         UsageMeta{.reported_used = 10, .reported_at = t2, .seq = 4}, 10, 0, t1, {}, false},
        {"older than seven days is never reported",
         {entry("old", k_now - k_week_ms, 0, 0, 0, 100), entry("older", k_now - 8 * test::k_day, 0, 0, 0, 100),
          entry("young", k_now - k_week_ms + 1, 0, 0, 0, 7)},
         baseline(), 7, 7, k_now - k_week_ms + 1, {"young:7"}, false},
        {"an entry without a weight counts its cost",
         {entry("plain", t1, 1000)},
         baseline(), 23260, 23260, t1, {"plain:23260"}, false},
        {"no meta file: total mode, nothing due",
         {entry("a", t1, 0, 0, 0, 5), entry("b", t2, 0, 0, 0, 7)},
         std::nullopt, 12, 0, t2, {}, false},
        {"total mode owes the difference to the last figure",
         {entry("a", t1, 0, 0, 0, 5), entry("b", t2, 0, 0, 0, 7)},
         UsageMeta{.reported_used = 5}, 12, 7, t2, {}, false},
        {"total mode never owes a negative figure",
         {entry("a", t1, 0, 0, 0, 5)},
         UsageMeta{.reported_used = 50}, 5, 0, t1, {}, false},
        {"an empty store", {}, baseline(), 0, 0, 0, {}, false},
    };
    for (const auto& c : cases) {
        UsageHome home;
        fill(home, c.entries);
        if (c.meta) {
            ASSERT_TRUE(save_usage_meta(home.dir, std::nullopt, *c.meta));
        }
        const std::uint64_t seq = c.meta ? c.meta->seq : 0;
        const UsageReport r = home.book->report_due();
        EXPECT_EQ(r.report.used, c.used) << c.what;
        EXPECT_EQ(r.report.due, c.due) << c.what;
        EXPECT_EQ(r.report.at, c.at) << c.what;
        EXPECT_EQ(models_of(r.report), c.models) << c.what;
        EXPECT_EQ(r.more, c.more) << c.what;
        EXPECT_EQ(r.report.key, std::to_string(k_now) + "-" + std::to_string(seq + 1)) << c.what;
        const UsageMeta stored = load_usage_meta(home.dir, std::nullopt);
        EXPECT_EQ(stored.seq, seq + 1) << c.what;
        EXPECT_EQ(stored.pending, r.report) << c.what;
    }
}

TEST(UsageReport, HeavyEntriesGoOneReportAtATime) {
    UsageHome home;
    const std::uint64_t t1 = k_now - 3000, t2 = k_now - 2000, t3 = k_now - 1000;
    fill(home, {entry("m", t1, 0, 0, 0, k_heavy), entry("m", t2, 0, 0, 0, k_heavy), entry("m", t3, 0, 0, 0, k_heavy)});
    ASSERT_TRUE(save_usage_meta(home.dir, std::nullopt, baseline()));
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, bool>> seen;  // used, due, at, more
    for (int i = 0; i < 3; ++i) {
        const UsageReport r = home.book->report_due();
        seen.emplace_back(r.report.used, r.report.due, r.report.at, r.more);
        ASSERT_TRUE(home.book->mark_reported(r.report.used, r.report.at));
        home.clock.advance(std::chrono::milliseconds(1));
    }
    using T = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, bool>;
    EXPECT_EQ(seen, (std::vector<T>{T{k_heavy, k_heavy, t1, true}, T{2 * k_heavy, k_heavy, t2, true},
                                    T{3 * k_heavy, k_heavy, t3, false}}));
}

TEST(UsageReport, APendingReportComesBackUntilItIsMarked) {
    UsageHome home;
    fill(home, {entry("m", k_now - 10, 0, 0, 0, 5)});
    ASSERT_TRUE(save_usage_meta(home.dir, std::nullopt, baseline()));
    const UsageReport first = home.book->report_due();
    EXPECT_FALSE(first.more);
    home.clock.advance(std::chrono::milliseconds(1000));
    // A new entry does not change the report on its way.
    test::price_unit_model();
    ASSERT_TRUE(home.record(test::k_unit_model, 3));
    const UsageReport again = home.book->report_due();
    EXPECT_EQ(again.report, first.report);
    EXPECT_TRUE(again.more);

    ASSERT_TRUE(home.book->mark_reported(first.report.used, first.report.at));
    const UsageMeta marked = load_usage_meta(home.dir, std::nullopt);
    EXPECT_EQ(marked.reported_used, std::optional<std::uint64_t>(5));
    EXPECT_EQ(marked.reported_at, std::optional<std::uint64_t>(k_now - 10));
    EXPECT_EQ(marked.pending, std::nullopt);
    const UsageReport next = home.book->report_due();
    EXPECT_EQ(next.report.key, std::to_string(k_now + 1000) + "-2");
    EXPECT_EQ(next.report.due, 3u);
}

TEST(UsageReport, AMarkOlderThanTheLastLeavesTheFiguresButClearsThePending) {
    UsageHome home;
    fill(home, {entry("m", k_now - 10, 0, 0, 0, 5)});
    ASSERT_TRUE(save_usage_meta(home.dir, std::nullopt, UsageMeta{.reported_used = 5, .reported_at = k_now - 10}));
    const UsageReport r = home.book->report_due();
    ASSERT_TRUE(home.book->mark_reported(99, k_now - 11));
    const UsageMeta meta = load_usage_meta(home.dir, std::nullopt);
    EXPECT_EQ(meta.reported_used, std::optional<std::uint64_t>(5));
    EXPECT_EQ(meta.reported_at, std::optional<std::uint64_t>(k_now - 10));
    EXPECT_EQ(meta.pending, std::nullopt);
    EXPECT_EQ(meta.seq, 1u);
    EXPECT_NE(home.book->report_due().report.key, r.report.key);
}

TEST(UsageReport, AReportThatCannotBeWrittenKeepsItsKeyUntilAMarkIsWritten) {
    UsageHome home;
    fill(home, {entry("m", k_now - 10, 0, 0, 0, 5)});
    // A folder in the meta file's place: every meta write fails.
    std::filesystem::create_directories(home.file("usage_meta.json"));
    std::set<std::string> keys;
    keys.insert(home.book->report_due().report.key);
    home.clock.advance(std::chrono::milliseconds(1000));
    keys.insert(home.book->report_due().report.key);
    EXPECT_TRUE(home.book->report_due().more);
    const UsageReport sent = home.book->report_due();
    ASSERT_FALSE(home.book->mark_reported(sent.report.used, sent.report.at));
    home.clock.advance(std::chrono::milliseconds(1000));
    keys.insert(home.book->report_due().report.key);
    EXPECT_EQ(keys.size(), 1u);

    // The report belongs to its account: another account makes its own.
    ASSERT_TRUE(save_usage_meta(home.dir, std::string("other"), baseline()));
    ASSERT_TRUE(home.book->set_account(std::string("other")));
    EXPECT_EQ(keys.count(home.book->report_due().report.key), 0u);
    ASSERT_TRUE(home.book->set_account(std::nullopt));

    std::filesystem::remove(home.file("usage_meta.json"));
    EXPECT_EQ(home.book->report_due().report.key, *keys.begin());
    ASSERT_TRUE(home.book->mark_reported(sent.report.used, sent.report.at));
    const UsageReport next = home.book->report_due();
    EXPECT_EQ(keys.count(next.report.key), 0u);
    EXPECT_EQ(next.report.due, 0u);
}

TEST(UsageReport, TheReportsJson) {
    UsageReport r{PendingReport{.key = "5-1", .used = 3, .due = 2, .at = 4, .models = {ModelDelta{"m", 2, 1, 0, 9}}},
                  true};
    EXPECT_EQ(report_json(r).dump(),
              R"({"used":3,"due":2,"at":4,"key":"5-1","models":[{"model":"m","tokens":2,"input":1,"output":0,"cache":9}],"more":true})");
}

}  // namespace
}  // namespace brind::usage
