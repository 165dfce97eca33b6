#include "usage/usage_summary.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/model_tables.hpp"
#include "state/providers.hpp"
#include "usage/usage_cost.hpp"

namespace brind::usage {

namespace {

// Money per six million tokens of each kind, by model.
struct MoneyPrices {
    double input;
    double output;
    double cache;
    bool peak;      // doubled in the peak hours
    bool multiple;  // times the model's usage multiple
};

struct NamedMoneyPrices {
    std::string_view model;
    MoneyPrices prices;
};

constexpr double k_per_token = 1.6666666666666665e-07;  // 1 / 6,000,000

constexpr MoneyPrices k_house_money{0.1 * 62, 0.2 * 62, 0.002 * 62, true, true};
constexpr std::array<NamedMoneyPrices, 6> k_named_money{{
    {"gpt-5.6-luna", {210, 840, 42, false, false}},
    {"claude-sonnet-5", {260, 1040, 52, false, false}},
    {"deepseek/deepseek-v4-pro", {0.66 * 62, 1.98 * 62, 0.022 * 62, true, false}},
    {"deepseek/deepseek-v4-flash", {0.1 * 62, 0.2 * 62, 0.002 * 62, true, false}},
    {"deepseek/deepseek-v4.1-flash", {0.1 * 62, 0.2 * 62, 0.002 * 62, true, false}},
    {"meta/muse-spark-1.3-contributor", {0.1 * 62, 0.2 * 62, 0.002 * 62, true, false}},
}};
constexpr MoneyPrices k_other_money{50, 200, 10, false, false};

MoneyPrices money_prices_for(const std::string& model) {
    if (state::find_house_model(model)) return k_house_money;
    if (auto house = state::house_settings_for(model); house && house->prices) return k_house_money;
    for (const auto& row : k_named_money)
        if (row.model == model) return row.prices;
    return k_other_money;
}

void add_row(ModelUsageRow& sum, const ModelUsageRow& row) {
    sum.tokens = add_units(sum.tokens, row.tokens);
    sum.input = add_units(sum.input, row.input);
    sum.output = add_units(sum.output, row.output);
    sum.cache = add_units(sum.cache, row.cache);
    sum.cost += row.cost;
    sum.earnings += row.earnings;
    sum.profit += row.profit;
}

nlohmann::ordered_json row_json(const ModelUsageRow& row) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["model"] = row.model;
    out["tokens"] = row.tokens;
    out["input"] = row.input;
    out["output"] = row.output;
    out["cache"] = row.cache;
    out["cost"] = row.cost;
    out["earnings"] = row.earnings;
    out["profit"] = row.profit;
    return out;
}

}  // namespace

void add_to_model_row(ModelUsageRow& row, const state::UsageEntry& entry) {
    row.tokens = add_units(row.tokens, weight_of(entry));
    row.input = add_units(row.input, entry.input);
    row.output = add_units(row.output, entry.output);
    row.cache = add_units(row.cache, entry.cache);
    const MoneyPrices p = money_prices_for(row.model);
    double factor = 1.0;
    if (p.peak && in_peak_hours(entry.ts)) factor = 2.0;
    auto price = [&](double base) {
        double v = base * factor;
        if (p.multiple) v *= state::alias_multiple_for(row.model);
        return v;
    };
    row.cost += (static_cast<double>(entry.input) * price(p.input) + static_cast<double>(entry.output) * price(p.output) +
                 static_cast<double>(entry.cache) * price(p.cache)) *
                k_per_token;
}

UsageSummary compute_usage_summary(std::span<const state::UsageEntry> entries, std::uint64_t now) {
    UsageSummary summary;
    for (const auto& e : entries) {
        if (!within(e.ts, now, k_week_ms)) continue;
        auto row = std::find_if(summary.models.begin(), summary.models.end(),
                                [&](const ModelUsageRow& r) { return r.model == e.model; });
        if (row == summary.models.end()) {
            summary.models.push_back(ModelUsageRow{.model = e.model});
            row = summary.models.end() - 1;
        }
        add_to_model_row(*row, e);
    }
    for (auto& row : summary.models) {
        row.earnings = row.cost * 2;
        row.profit = row.earnings - row.cost;
    }
    std::stable_sort(summary.models.begin(), summary.models.end(),
                     [](const ModelUsageRow& a, const ModelUsageRow& b) { return a.cost > b.cost; });
    summary.totals.model = "total";
    for (const auto& row : summary.models) add_row(summary.totals, row);
    return summary;
}

nlohmann::ordered_json summary_json(const UsageSummary& summary) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["currency"] = k_summary_currency;
    nlohmann::ordered_json models = nlohmann::ordered_json::array();
    for (const auto& row : summary.models) models.push_back(row_json(row));
    out["models"] = std::move(models);
    out["totals"] = row_json(summary.totals);
    return out;
}

}  // namespace brind::usage
