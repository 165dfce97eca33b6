#include "bridge/usage/cli_usage_summary.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace brind::bridge {

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::uint64_t total_of(const CliUsageRecord& r) { return r.input + r.cache_read + r.cache_write + r.output; }
std::uint64_t total_of(const UsageTokens& t) { return t.input + t.cache_read + t.cache_write + t.output; }

// One record per non-empty key, at the place the key first appeared: the larger output wins,
// then the larger total, then the later time.
std::vector<CliUsageRecord> without_repeats(std::vector<CliUsageRecord> records) {
    std::vector<CliUsageRecord> kept;
    std::unordered_map<std::string, std::size_t> at;
    for (auto& r : records) {
        if (r.key.empty()) {
            kept.push_back(std::move(r));
            continue;
        }
        auto [it, fresh] = at.try_emplace(r.key, kept.size());
        if (fresh) {
            kept.push_back(std::move(r));
            continue;
        }
        CliUsageRecord& old = kept[it->second];
        const bool better = r.output != old.output ? r.output > old.output
                            : total_of(r) != total_of(old) ? total_of(r) > total_of(old)
                                                           : r.ts_ms > old.ts_ms;
        if (better) old = std::move(r);
    }
    return kept;
}

}  // namespace

UsageBucketPlan usage_bucket_plan(std::uint32_t days, std::int64_t offset_minutes, std::int64_t now_ms) {
    UsageBucketPlan plan;
    if (days < 2) {
        plan.resolution = "hour";
        plan.step_ms = k_hour_ms;
        const std::int64_t h = floor_div(now_ms, k_hour_ms) * k_hour_ms;
        for (std::int64_t i = 0; i < 24; ++i) plan.starts.push_back(h - (23 - i) * k_hour_ms);
        return plan;
    }
    plan.resolution = "day";
    plan.step_ms = k_day_ms;
    const std::int64_t n = std::min<std::int64_t>(days, k_usage_max_days);
    const std::int64_t offset = std::clamp(offset_minutes, -k_usage_max_offset_minutes, k_usage_max_offset_minutes);
    const std::int64_t local = now_ms - offset * 60'000;
    const std::int64_t r = ((local % k_day_ms) + k_day_ms) % k_day_ms;
    const std::int64_t today = now_ms - r;
    for (std::int64_t i = 0; i < n; ++i) plan.starts.push_back(today - (n - 1 - i) * k_day_ms);
    return plan;
}

BridgeUsageSummary summarize_cli_usage(const UsageBucketPlan& plan, std::int64_t now_ms,
                                       const std::vector<CliUsageRecord>& records, const nlohmann::json& table) {
    BridgeUsageSummary s;
    s.resolution = plan.resolution;
    s.start = plan.starts.front();
    s.end = now_ms;
    s.buckets = plan.starts;
    std::vector<CliUsageRecord> window;
    for (const auto& r : records)
        if (r.ts_ms >= s.start && r.ts_ms <= s.end) window.push_back(r);
    std::map<std::string, std::optional<ModelPrice>> prices;
    std::map<std::pair<std::string, std::string>, std::size_t> row_of;
    std::map<std::string, std::set<std::string>> sessions;
    for (const auto& r : without_repeats(std::move(window))) {
        const auto idx = static_cast<std::uint64_t>((r.ts_ms - s.start) / plan.step_ms);
        if (idx >= plan.starts.size()) continue;
        auto price_it = prices.find(r.model);
        if (price_it == prices.end()) price_it = prices.emplace(r.model, resolve_model_price(table, r.model)).first;
        const std::optional<ModelPrice>& price = price_it->second;
        auto [row_it, fresh] = row_of.try_emplace({r.provider, r.model}, s.models.size());
        if (fresh) {
            BridgeUsageRow row{r.provider, r.model, {}, std::nullopt, std::nullopt,
                               std::vector<UsageBucketCell>(plan.starts.size())};
            if (price) {
                row.cost = UsageCosts{};
                row.cache_savings = 0.0;
            }
            s.models.push_back(std::move(row));
        }
        BridgeUsageRow& row = s.models[row_it->second];
        row.tokens.input += r.input;
        row.tokens.cache_read += r.cache_read;
        row.tokens.cache_write += r.cache_write;
        row.tokens.output += r.output;
        double cost = 0;
        if (price) {
            const std::uint64_t h = std::min(r.cache_write_1h, r.cache_write);
            const double in = static_cast<double>(r.input) * price->input;
            const double read = static_cast<double>(r.cache_read) * price->cache_read;
            const double write = static_cast<double>(r.cache_write - h) * price->cache_write +
                                 static_cast<double>(h) * price->cache_write_1h;
            const double out = static_cast<double>(r.output) * price->output;
            row.cost->input += in;
            row.cost->cache_read += read;
            row.cost->cache_write += write;
            row.cost->output += out;
            cost = in + read + write + out;
            *row.cache_savings += std::max(0.0, (price->input - price->cache_read) * static_cast<double>(r.cache_read));
        }
        row.buckets[idx].tokens += total_of(r);
        row.buckets[idx].cost += cost;
        if (!r.session.empty()) sessions[r.provider].insert(r.session);
    }
    std::ranges::stable_sort(s.models, [](const BridgeUsageRow& a, const BridgeUsageRow& b) {
        return total_of(a.tokens) > total_of(b.tokens);
    });
    for (const auto& [provider, set] : sessions) s.sessions[provider] = set.size();
    return s;
}

BridgeUsageSummary scan_cli_usage_logs(std::uint32_t days, std::int64_t offset_minutes, std::int64_t now_ms,
                                       const CliUsageSettings& settings) {
    const UsageBucketPlan plan = usage_bucket_plan(days, offset_minutes, now_ms);
    const std::vector<CliUsageRecord> records = collect_cli_usage_records(plan.starts.front());
    const auto table = current_price_table(settings);
    return summarize_cli_usage(plan, now_ms, records, *table);
}

nlohmann::ordered_json bridge_usage_summary_json(const BridgeUsageSummary& summary) {
    using Out = nlohmann::ordered_json;
    Out rows = Out::array();
    for (const auto& row : summary.models) {
        Out r;
        r["provider"] = row.provider;
        r["model"] = row.model;
        r["tokens"] = Out{{"input", row.tokens.input},
                          {"cacheRead", row.tokens.cache_read},
                          {"cacheWrite", row.tokens.cache_write},
                          {"output", row.tokens.output}};
        r["cost"] = row.cost ? Out{{"input", row.cost->input},
                                   {"cacheRead", row.cost->cache_read},
                                   {"cacheWrite", row.cost->cache_write},
                                   {"output", row.cost->output}}
                             : Out(nullptr);
        if (row.cache_savings) r["cacheSavings"] = *row.cache_savings;
        Out cells = Out::array();
        for (const auto& c : row.buckets) cells.push_back(Out{{"tokens", c.tokens}, {"cost", c.cost}});
        r["buckets"] = std::move(cells);
        rows.push_back(std::move(r));
    }
    Out sessions = Out::object();
    for (const auto& [provider, n] : summary.sessions) sessions[provider] = n;
    Out out;
    out["resolution"] = summary.resolution;
    out["start"] = summary.start;
    out["end"] = summary.end;
    out["buckets"] = summary.buckets;
    out["models"] = std::move(rows);
    out["sessions"] = std::move(sessions);
    return out;
}

}  // namespace brind::bridge
