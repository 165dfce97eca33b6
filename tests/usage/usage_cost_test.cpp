#include "usage/usage_cost.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "state/model_tables.hpp"
#include "platform/text.hpp"
#include "state/providers.hpp"
#include "usage/usage_fixture.hpp"

namespace brind::usage {
namespace {

using test::entry;
using test::utc_ms;

constexpr std::uint64_t k_max = std::numeric_limits<std::uint64_t>::max();

struct CostTables : ::testing::Test {
    void SetUp() override { state::reset_model_tables_for_tests(); }
    void TearDown() override { state::reset_model_tables_for_tests(); }
};

// The cost of these counts at these prices, worked out the long way.
std::uint64_t expected_cost(double pi, double po, double pc, double multiple, std::uint64_t in, std::uint64_t out,
                            std::uint64_t cache) {
    const double blend = (850 * pi + 160 * po + 49000 * pc) / 50010;
    const double x = (static_cast<double>(in) * (pi / blend) + static_cast<double>(out) * (po / blend) +
                      static_cast<double>(cache) * (pc / blend)) *
                     multiple;
    return static_cast<std::uint64_t>(std::llround(x));
}

TEST_F(CostTables, WorkedExampleOnASaturdayAndAtTuesdayPeak) {
    test::price_model("m", {5, 30, 0.5}, 1.0);
    ASSERT_EQ(state::alias_multiple_for("m"), 1.0);
    EXPECT_EQ(usage_entry_cost(entry("m", utc_ms(2026, 1, 3, 15), 1000, 200, 50000)), 53662u);
    EXPECT_EQ(usage_entry_cost(entry("m", utc_ms(2026, 1, 6, 2, 30), 1000, 200, 50000)), 107324u);
    // The stored weight plays no part.
    EXPECT_EQ(usage_entry_cost(entry("m", utc_ms(2026, 1, 3, 15), 1000, 200, 50000, 5)), 53662u);
}

TEST_F(CostTables, EveryLabelRowPricesAHouseModelShownUnderIt) {
    struct Row {
        const char* label;
        double input, output, cache;
    };
    const std::vector<Row> rows = {
        {"hy4", 0.834, 2.501, 0.045},
        {"gpt-5.5", 5, 30, 0.5},
        {"fable 5", 10, 50, 1},
        {"glm 5.3", 1.4, 4.4, 0.26},
        {"kimi k3", 3, 15, 0.3},
        {"grok 4.6", 2, 6, 0.5},
        {"grok 4.7", 2, 6, 0.5},
        {"gpt-6 sol", 2, 10, 0.2},
        {"haiku 5.5", 0.1, 0.5, 0.01},
        {"kimi k3.1", 2, 10, 0.2},
        {"gpt-6 luna", 0.1, 0.5, 0.01},
        {"muse ember", 0.3, 1.5, 0.012},
        {"minimax m3", 0.3, 1.2, 0.06},
        {"gpt-6 astra", 10, 50, 1},
        {"gpt 6.1 sol", 2, 10, 0.1},
        {"gpt-5.6 sol", 4, 20, 0.4},
        {"muse wonder", 4, 20, 0.2},
        {"qwen3.7 plus", 0.4, 1.6, 0.08},
        {"gpt 6.1 terra", 1, 5, 0.05},
        {"claude opus 5", 5, 25, 0.5},
        {"mimo v2.6 pro", 0.435, 0.87, 0.0036},
        {"glm 5.3 flash", 0.15, 0.5, 0.03},
        {"glm-5.3 flash", 0.15, 0.5, 0.03},
        {"claude fable 5", 10, 50, 1},
        {"gemini 4 argon", 2, 10, 0.2},
        {"qwen 3.8 flash", 0.15, 0.47, 0.016},
        {"step 5 preview", 1, 2.7, 0.1},
        {"muse spark 1.3", 1.25, 4.25, 0.15},
        {"kimi k2.7 code", 0.95, 4, 0.19},
        {"claude opus 4.6", 5, 25, 0.5},
        {"claude opus 4.7", 5, 25, 0.5},
        {"claude opus 4.8", 5, 25, 0.5},
        {"claude opus 5.5", 4, 20, 0.2},
        {"deepseek v4 pro", 1.32, 3.96, 0.044},
        {"gemini 4 carbon", 2, 10, 0.1},
        {"mimo v2.6 flash", 0.14, 0.28, 0.0028},
        {"muse spark open", 1.25, 4.25, 0.15},
        {"claude fable 5.2", 8, 40, 0.8},
        {"gemini 3.8 flash", 0.75, 3.75, 0.075},
        {"claude sonnet 5.5", 2, 10, 0.2},
        {"claude sonnet 4.6", 3, 15, 0.3},
        {"qwen 3.8 max 0902", 2, 6, 0.25},
        {"minimax m3.1 flash", 0.15, 0.6, 0.015},
        {"deepseek v4.1 flash 1017", 0.3, 1.2, 0.006},
        {"deepseek v4.1 flash -1017", 0.3, 1.2, 0.006},
        {"deepseek v4.1 flash 1017 uncensored", 0.3, 1.2, 0.006},
        {"deepseek v4.1 flash 10/17 (uncensored)", 0.3, 1.2, 0.006},
    };
    ASSERT_EQ(rows.size(), 47u);
    // A house model that is in the id table too: the label comes first.
    const std::string id = "gpt-6-luna";
    const double multiple = state::alias_multiple_for(id);
    for (const auto& r : rows) {
        // Shown in capitals with blanks around: trimmed and lowered before the look-up.
        std::string shown = std::string(" ") + text::ascii_upper(r.label) + "\t";
        state::replace_alias_labels({{id, state::AliasLabel{shown, std::nullopt}}});
        EXPECT_EQ(usage_entry_cost(entry(id, test::k_quiet_noon, 1'000'000, 100'000, 10'000'000)),
                  expected_cost(r.input, r.output, r.cache, multiple, 1'000'000, 100'000, 10'000'000))
            << r.label;
    }
}

TEST_F(CostTables, PricesFallFromLabelToIdTableToTheModelRow) {
    const std::uint64_t in = 1'000'000, out = 100'000, cache = 10'000'000;
    auto cost = [&](const std::string& model) { return usage_entry_cost(entry(model, test::k_quiet_noon, in, out, cache)); };
    // A label in no row: the id table, for an id it holds...
    state::replace_alias_labels({{"gpt-6-astra", state::AliasLabel{"Astra Renamed", std::nullopt}},
                                 {"gpt-6-mini-house", state::AliasLabel{"Mini Renamed", std::nullopt}}});
    EXPECT_EQ(cost("gpt-6-astra"), expected_cost(10, 50, 1, state::alias_multiple_for("gpt-6-astra"), in, out, cache));
    // ...and the model row's own prices for one it does not.
    EXPECT_EQ(cost("gpt-6-mini-house"),
              expected_cost(0.25, 2.0, 0.025, state::alias_multiple_for("gpt-6-mini-house"), in, out, cache));
    // A label equal to the row's own is not looked up ("GPT-6 Astra" would hit "gpt-6 astra"
    // with the same prices as the id row, so a model outside the id table shows it).
    state::replace_alias_labels({{"gpt-6-mini-house", state::AliasLabel{"GPT-6 Mini", std::nullopt}}});
    EXPECT_EQ(cost("gpt-6-mini-house"),
              expected_cost(0.25, 2.0, 0.025, state::alias_multiple_for("gpt-6-mini-house"), in, out, cache));
    // House settings come before everything.
    test::price_model("gpt-6-mini-house", {5, 30, 0.5}, 1.0);
    EXPECT_EQ(cost("gpt-6-mini-house"), expected_cost(5, 30, 0.5, 1.0, in, out, cache));
}

TEST_F(CostTables, ModelsInNoTableUseTheDefaultWeights) {
    EXPECT_EQ(usage_entry_cost(entry("someone-elses-model", test::k_quiet_noon, 1000)), 23260u);
    EXPECT_EQ(usage_entry_cost(entry("someone-elses-model", test::k_quiet_noon, 0, 1000)), 46521u);
    EXPECT_EQ(usage_entry_cost(entry("someone-elses-model", test::k_quiet_noon, 0, 0, 1000)), 465u);
    // The free rotation's zero prices fall to the default weights, and its multiple is 0.
    EXPECT_EQ(usage_entry_cost(entry(std::string(state::k_fusion_model), test::k_quiet_noon, 1000, 1000, 1000)), 0u);
    // The fixed-weight model outside the id table: default weights times its multiple (6).
    EXPECT_EQ(usage_entry_cost(entry("brindlemarsh-max-house", test::k_quiet_noon, 1000)), 139563u);
}

TEST_F(CostTables, PeakHoursByUtcWeekdayAndHour) {
    struct Case {
        std::uint64_t ts;
        bool peak;
        const char* when;
    };
    const std::vector<Case> cases = {
        {utc_ms(2026, 1, 2, 3, 59, 59, 999), true, "Friday 03:59:59.999"},
        {utc_ms(2026, 1, 2, 4), false, "Friday 04:00"},
        {utc_ms(2026, 1, 2, 5, 59, 59, 999), false, "Friday 05:59:59.999"},
        {utc_ms(2026, 1, 2, 6), true, "Friday 06:00"},
        {utc_ms(2026, 1, 4, 7), false, "Sunday 07:00"},
        {utc_ms(2026, 1, 3, 2), false, "Saturday 02:00"},
        {utc_ms(2026, 1, 5, 0, 59, 59, 999), false, "Monday 00:59:59.999"},
        {utc_ms(2026, 1, 5, 1), true, "Monday 01:00"},
        {utc_ms(2026, 1, 5, 9, 59, 59, 999), true, "Monday 09:59:59.999"},
        {utc_ms(2026, 1, 5, 10), false, "Monday 10:00"},
        {utc_ms(1970, 1, 5, 1), true, "the first Monday of the epoch"},
    };
    const std::uint64_t base = usage_entry_cost(entry("plain", test::k_quiet_noon, 1000));
    for (const auto& c : cases) {
        EXPECT_EQ(in_peak_hours(c.ts), c.peak) << c.when;
        EXPECT_EQ(usage_entry_cost(entry("plain", c.ts, 1000)), c.peak ? 2 * base : base) << c.when;
    }
}

TEST_F(CostTables, LongPromptSurchargeOnTheOneModelAsStored) {
    // Padded, the id is priced the same but escapes the surcharge, which compares the text as
    // stored; its house settings give both the same multiple.
    const std::string id(k_long_prompt_model);
    test::price_model(id, {2, 10, 0.2}, 10.0);  // the multiple its padded text gets too
    auto cost = [&](const std::string& model, std::uint64_t in, std::uint64_t cache) {
        return usage_entry_cost(entry(model, test::k_quiet_noon, in, 10, cache));
    };
    EXPECT_EQ(cost(id, 60'000, 40'001), 5 * cost(" " + id + " ", 60'000, 40'001));
    EXPECT_EQ(cost(id, 60'000, 40'000), cost(" " + id + " ", 60'000, 40'000));
    EXPECT_EQ(cost(id, 0, 100'001), 5 * cost(" " + id + " ", 0, 100'001));
    // Another model never has it.
    test::price_model("other", {2, 10, 0.2}, 10.0);
    EXPECT_EQ(cost("other", 60'000, 40'001), cost(" other ", 60'000, 40'001));
    // The surcharge model is a house model.
    EXPECT_NE(state::find_house_model(id), nullptr);
}

TEST_F(CostTables, ATrimmedIdIsPricedByItsRowButKeepsTheMultipleOfItsText) {
    const std::string id = "gpt-6-mini-house";
    const double multiple = state::alias_multiple_for(id);
    ASSERT_NE(multiple, 1.0);
    ASSERT_EQ(state::alias_multiple_for(" " + id), 1.0);
    const std::uint64_t padded = usage_entry_cost(entry(" " + id, test::k_quiet_noon, 1'000'000, 0, 0));
    EXPECT_EQ(padded, expected_cost(0.25, 2.0, 0.025, 1.0, 1'000'000, 0, 0));
    EXPECT_EQ(usage_entry_cost(entry(id, test::k_quiet_noon, 1'000'000, 0, 0)),
              expected_cost(0.25, 2.0, 0.025, multiple, 1'000'000, 0, 0));
}

TEST_F(CostTables, RoundingIsHalfAwayFromZeroAndSaturates) {
    EXPECT_EQ(round_to_units(1.5), 2u);
    EXPECT_EQ(round_to_units(2.5), 3u);
    EXPECT_EQ(round_to_units(3.5), 4u);
    EXPECT_EQ(round_to_units(7 * 0.5), 4u);
    EXPECT_EQ(round_to_units(0.49999999999999994), 0u);
    EXPECT_EQ(round_to_units(-0.5), 0u);
    EXPECT_EQ(round_to_units(-1e30), 0u);
    EXPECT_EQ(round_to_units(std::nan("")), 0u);
    EXPECT_EQ(round_to_units(std::numeric_limits<double>::infinity()), k_max);
    EXPECT_EQ(round_to_units(18446744073709551616.0), k_max);
    EXPECT_EQ(round_to_units(18446744073709549568.0), 18446744073709549568u);

    // Counts too large for any weight saturate, and the factors after them stay at the top.
    EXPECT_EQ(usage_entry_cost(entry("plain", test::k_quiet_noon, k_max, k_max, k_max)), k_max);
    EXPECT_EQ(usage_entry_cost(entry("plain", utc_ms(2026, 1, 6, 2), k_max)), k_max);
    EXPECT_EQ(usage_entry_cost(entry(std::string(k_long_prompt_model), utc_ms(2026, 1, 6, 2), k_max, 0, k_max)), k_max);
    EXPECT_EQ(add_units(k_max, 1), k_max);
    EXPECT_EQ(multiply_units(k_max / 2 + 1, 2), k_max);
}

TEST_F(CostTables, TheIdTableHoldsSixteenHouseModelsWithTheFreeOneAtZero) {
    ASSERT_EQ(house_id_prices().size(), 16u);
    for (const auto& row : house_id_prices()) {
        EXPECT_NE(state::find_house_model(row.id), nullptr) << row.id;
        if (row.id == state::k_fusion_model) {
            EXPECT_TRUE(row.input == 0 && row.output == 0 && row.cache == 0);
        } else {
            EXPECT_TRUE(row.input > 0 && row.output > 0 && row.cache > 0) << row.id;
        }
    }
    EXPECT_EQ(house_id_prices().front().id, state::k_fusion_model);
}

}  // namespace
}  // namespace brind::usage
