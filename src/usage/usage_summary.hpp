#pragma once
// What the usage panel shows: for every model used in the last seven days the weighted
// tokens, the raw token counts and three money figures, plus a totals row.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "state/usage_ledger.hpp"

namespace brind::usage {

inline constexpr std::string_view k_summary_currency = "PHP";

struct ModelUsageRow {
    std::string model;
    std::uint64_t tokens = 0;  // the sum of the entries' weights, in usage units
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t cache = 0;
    double cost = 0.0;
    double earnings = 0.0;
    double profit = 0.0;
};

struct UsageSummary {
    std::vector<ModelUsageRow> models;  // by cost, highest first; equal costs in first-use order
    ModelUsageRow totals;               // model "total"
};

// Adds one entry to its model's row.
void add_to_model_row(ModelUsageRow& row, const state::UsageEntry& entry);

// The summary of the entries younger than seven days at `now`.
UsageSummary compute_usage_summary(std::span<const state::UsageEntry> entries, std::uint64_t now);

// {"currency","models","totals"}, each row with its keys in declared order; a money figure
// that is not finite is null.
nlohmann::ordered_json summary_json(const UsageSummary& summary);

}  // namespace brind::usage
