#pragma once
// The usage of the bridged programs Claude Code and Codex over a recent period, read from
// their own session logs and priced with the public price table: totals per provider and
// model, the same in hourly or daily buckets, and the sessions per provider. (This app's own
// model calls are counted elsewhere, in the usage book.)

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bridge/usage/cli_usage_scan.hpp"

namespace brind::bridge {

inline constexpr std::int64_t k_hour_ms = 3'600'000;
inline constexpr std::int64_t k_day_ms = 86'400'000;
inline constexpr std::uint32_t k_usage_max_days = 366;
inline constexpr std::int64_t k_usage_max_offset_minutes = 840;

struct UsageBucketPlan {
    std::string resolution;  // "hour" or "day"
    std::vector<std::int64_t> starts;
    std::int64_t step_ms = k_hour_ms;
};
UsageBucketPlan usage_bucket_plan(std::uint32_t days, std::int64_t offset_minutes, std::int64_t now_ms);

struct UsageTokens {
    std::uint64_t input = 0, cache_read = 0, cache_write = 0, output = 0;
};
struct UsageCosts {
    double input = 0, cache_read = 0, cache_write = 0, output = 0;
};
struct UsageBucketCell {
    std::uint64_t tokens = 0;
    double cost = 0;
};
struct BridgeUsageRow {
    std::string provider;
    std::string model;
    UsageTokens tokens;
    std::optional<UsageCosts> cost;
    std::optional<double> cache_savings;
    std::vector<UsageBucketCell> buckets;
};
struct BridgeUsageSummary {
    std::string resolution;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::vector<std::int64_t> buckets;
    std::vector<BridgeUsageRow> models;
    std::map<std::string, std::uint64_t> sessions;
};

// The summary of `records` (the scan's) under `table`, by the plan.
BridgeUsageSummary summarize_cli_usage(const UsageBucketPlan& plan, std::int64_t now_ms,
                                       const std::vector<CliUsageRecord>& records, const nlohmann::json& table);
// Scans the logs of the period and summarises them; never fails.
BridgeUsageSummary scan_cli_usage_logs(std::uint32_t days, std::int64_t offset_minutes, std::int64_t now_ms,
                                       const CliUsageSettings& settings);
nlohmann::ordered_json bridge_usage_summary_json(const BridgeUsageSummary& summary);

}  // namespace brind::bridge
