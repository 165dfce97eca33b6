#pragma once
// The report queue of one account: what the account server has been told, and the next
// report to tell it. A report is made once, kept as pending and handed out again with the
// same key until it is marked as sent.

#include <cstdint>
#include <span>

#include <nlohmann/json_fwd.hpp>

#include "state/usage_ledger.hpp"
#include "usage/usage_files.hpp"

namespace brind::usage {

// The most usage units one report carries: a larger batch is cut between two times.
inline constexpr std::uint64_t k_report_batch_units = 400'000'000;

struct UsageReport {
    PendingReport report;
    bool more = false;  // another report may be due right after this one
};

// Makes the next report over `entries` at `now` and records it in `meta` as pending, `seq`
// counted up. `meta` must have no pending report.
UsageReport make_usage_report(std::span<const state::UsageEntry> entries, UsageMeta& meta, std::uint64_t now);

// Marks the report of `used` and `at` as sent: the reported figures move on unless `at` is
// older than the last one, and the pending report is cleared in every case.
void mark_usage_reported(UsageMeta& meta, std::uint64_t used, std::uint64_t at);

// {"used","due","at","key","models","more"}.
nlohmann::ordered_json report_json(const UsageReport& report);

}  // namespace brind::usage
