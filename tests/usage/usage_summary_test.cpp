#include "usage/usage_summary.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "usage/usage_cost.hpp"
#include "usage/usage_fixture.hpp"

namespace brind::usage {
namespace {

using test::entry;

using test::k_now;

struct Summary : ::testing::Test {
    void SetUp() override { state::reset_model_tables_for_tests(); }
    void TearDown() override { state::reset_model_tables_for_tests(); }
};

std::vector<std::string> row_models(const UsageSummary& s) {
    std::vector<std::string> out;
    for (const auto& r : s.models) out.push_back(r.model);
    return out;
}

TEST_F(Summary, WorkedExampleOfAHouseModelWithMultipleTwo) {
    test::price_model("house-priced", {5, 30, 0.5}, 2.0);
    ASSERT_EQ(state::alias_multiple_for("house-priced"), 2.0);
    const std::vector<state::UsageEntry> entries = {entry("house-priced", k_now - 1, 600'000, 30'000, 3'000'000, 77)};
    const UsageSummary s = compute_usage_summary(entries, k_now);
    ASSERT_EQ(s.models.size(), 1u);
    EXPECT_EQ(s.models[0].cost, 1.4879999999999998);
    EXPECT_EQ(s.models[0].earnings, 2 * 1.4879999999999998);
    EXPECT_EQ(s.models[0].profit, 1.4879999999999998);
    EXPECT_EQ(s.models[0].tokens, 77u);
    EXPECT_EQ(s.totals.model, "total");
    EXPECT_EQ(s.totals.cost, 1.4879999999999998);
    EXPECT_EQ(s.totals.cache, 3'000'000u);
    // A house model in the peak hours costs twice as much; a model at fixed money prices does not.
    const std::uint64_t peak = test::utc_ms(2026, 1, 6, 2);
    const UsageSummary at_peak = compute_usage_summary(
        std::vector<state::UsageEntry>{entry("house-priced", peak, 600'000, 30'000, 3'000'000, 1),
                                       entry("gpt-5.6-luna", peak, 6'000'000, 0, 0, 1),
                                       entry("gpt-5.6-luna", k_now - 1, 6'000'000, 0, 0, 1)},
        peak + 1);
    EXPECT_EQ(row_models(at_peak), (std::vector<std::string>{"gpt-5.6-luna", "house-priced"}));
    EXPECT_DOUBLE_EQ(at_peak.models[0].cost, 420.0);
    EXPECT_EQ(at_peak.models[1].cost, 2 * 1.4879999999999998);
}

TEST_F(Summary, TheLastSevenDaysOnly) {
    const std::vector<state::UsageEntry> entries = {entry("old", k_now - k_week_ms, 1, 0, 0, 1),
                                                    entry("young", k_now - k_week_ms + 1, 1, 0, 0, 1)};
    EXPECT_EQ(row_models(compute_usage_summary(entries, k_now)), std::vector<std::string>{"young"});
}

TEST_F(Summary, RowsByCostHighestFirstEqualCostsInFirstUseOrder) {
    // "z" and "a" cost the same (any other model: 50 per six million input tokens); "trail "
    // is its own row, and a row without a weight counts its cost.
    const std::vector<state::UsageEntry> entries = {
        entry("z", k_now - 5, 6'000'000, 0, 0, 1),     entry("gpt-6-astra ", k_now - 4, 0, 6'000'000, 0, 1),
        entry("a", k_now - 3, 6'000'000, 0, 0, 2),     entry("cheap", k_now - 2, 0, 0, 6'000'000, 4),
        entry("gpt-6-astra", k_now - 1, 1000, 0, 0),
    };
    const UsageSummary s = compute_usage_summary(entries, k_now);
    EXPECT_EQ(row_models(s), (std::vector<std::string>{"gpt-6-astra ", "z", "a", "cheap", "gpt-6-astra"}));
    EXPECT_DOUBLE_EQ(s.models[0].cost, 200.0);  // the last price row, not the house model's
    EXPECT_DOUBLE_EQ(s.models[1].cost, 50.0);
    EXPECT_DOUBLE_EQ(s.models[2].cost, 50.0);
    EXPECT_DOUBLE_EQ(s.models[3].cost, 10.0);
    EXPECT_EQ(s.models[4].tokens, usage_entry_cost(entries[4]));
    EXPECT_EQ(s.totals.tokens, 1 + 1 + 2 + 4 + usage_entry_cost(entries[4]));
    EXPECT_EQ(s.totals.input, 12'001'000u);
}

TEST_F(Summary, TheEmptyStoreAndFiguresThatAreNotFinite) {
    EXPECT_EQ(summary_json(compute_usage_summary({}, k_now)).dump(),
              R"({"currency":"PHP","models":[],"totals":{"model":"total","tokens":0,"input":0,"output":0,)"
              R"("cache":0,"cost":0.0,"earnings":0.0,"profit":0.0}})");
    UsageSummary odd;
    odd.models.push_back(ModelUsageRow{.model = "m", .tokens = 1, .cost = std::numeric_limits<double>::infinity(),
                                       .earnings = std::numeric_limits<double>::infinity(),
                                       .profit = std::nan("")});
    odd.totals.model = "total";
    EXPECT_EQ(summary_json(odd)["models"][0].dump(),
              R"({"model":"m","tokens":1,"input":0,"output":0,"cache":0,"cost":null,"earnings":null,"profit":null})");
}

}  // namespace
}  // namespace brind::usage
