#include "usage/usage_report.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "usage/usage_cost.hpp"

namespace brind::usage {

namespace {

struct Weighed {
    const state::UsageEntry* entry;
    std::uint64_t weight;
};

// The newest `ts` that the report may cover when the due entries weigh more than one batch:
// the due entries in time order are taken while their sum stays within the batch, entries of
// one time always together and the first one always.
std::optional<std::uint64_t> batch_boundary(std::span<const state::UsageEntry> entries, std::uint64_t cutoff,
                                            std::uint64_t now) {
    std::vector<Weighed> due;
    for (const auto& e : entries)
        if (e.ts > cutoff && within(e.ts, now, k_week_ms)) due.push_back({&e, weight_of(e)});
    std::stable_sort(due.begin(), due.end(), [](const Weighed& a, const Weighed& b) { return a.entry->ts < b.entry->ts; });
    if (due.empty()) return std::nullopt;
    std::uint64_t sum = due.front().weight;
    for (std::size_t i = 1; i < due.size(); ++i) {
        sum = add_units(sum, due[i].weight);
        if (due[i].entry->ts != due[i - 1].entry->ts && sum > k_report_batch_units) return due[i - 1].entry->ts;
    }
    return std::nullopt;
}

void add_delta(std::vector<ModelDelta>& models, const state::UsageEntry& e, std::uint64_t weight) {
    auto row = std::find_if(models.begin(), models.end(), [&](const ModelDelta& d) { return d.model == e.model; });
    if (row == models.end()) {
        models.push_back(ModelDelta{.model = e.model});
        row = models.end() - 1;
    }
    row->tokens = add_units(row->tokens, weight);
    row->input = add_units(row->input, e.input);
    row->output = add_units(row->output, e.output);
    row->cache = add_units(row->cache, e.cache);
}

}  // namespace

UsageReport make_usage_report(std::span<const state::UsageEntry> entries, UsageMeta& meta, std::uint64_t now) {
    // Counting mode adds up the entries after the cutoff; total mode (no mark yet and no
    // baseline) reports the difference to the last figure and no models.
    const bool counting = meta.reported_used == std::uint64_t{0} || meta.reported_at.has_value();
    const std::uint64_t cutoff = meta.reported_at.value_or(0);

    UsageReport out;
    std::optional<std::uint64_t> boundary;
    if (counting) boundary = batch_boundary(entries, cutoff, now);
    out.more = boundary.has_value();

    PendingReport& r = out.report;
    for (const auto& e : entries) {
        if (boundary && e.ts > *boundary) continue;
        if (!within(e.ts, now, k_week_ms)) continue;
        const std::uint64_t w = weight_of(e);
        r.used = add_units(r.used, w);
        r.at = std::max(r.at, e.ts);
        if (counting && e.ts > cutoff) {
            r.due = add_units(r.due, w);
            add_delta(r.models, e, w);
        }
    }
    if (counting) {
        std::stable_sort(r.models.begin(), r.models.end(),
                         [](const ModelDelta& a, const ModelDelta& b) { return a.tokens > b.tokens; });
    } else {
        r.due = meta.reported_used && r.used > *meta.reported_used ? r.used - *meta.reported_used : 0;
    }

    meta.seq = add_units(meta.seq, 1);
    r.key = std::to_string(now) + "-" + std::to_string(meta.seq);
    meta.pending = r;
    return out;
}

void mark_usage_reported(UsageMeta& meta, std::uint64_t used, std::uint64_t at) {
    if (!(meta.reported_at && at < *meta.reported_at)) {
        meta.reported_used = used;
        meta.reported_at = at;
    }
    meta.pending.reset();
}

nlohmann::ordered_json report_json(const UsageReport& report) {
    using nlohmann::ordered_json;
    const PendingReport& r = report.report;
    ordered_json out = ordered_json::object();
    out["used"] = r.used;
    out["due"] = r.due;
    out["at"] = r.at;
    out["key"] = r.key;
    out["models"] = model_deltas_json(r.models);
    out["more"] = report.more;
    return out;
}

}  // namespace brind::usage
