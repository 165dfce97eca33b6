#include "bridge/session/live_usage.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "bridge/checks/probe_tables.hpp"
#include "bridge/programs/usage_limits.hpp"
#include "platform/clock.hpp"

namespace brind::bridge {

StatusCache& provider_status_cache() {
    static auto* cache = new StatusCache;
    return *cache;
}

ProbeTimesTable& provider_probe_times() {
    static auto* times = new ProbeTimesTable;
    return *times;
}

void forget_provider_statuses() {
    {
        auto& cache = provider_status_cache();
        std::lock_guard lock(cache.mutex);
        cache.by_instance.clear();
    }
    auto& times = provider_probe_times();
    std::lock_guard lock(times.mutex);
    times.by_instance.clear();
}

namespace {

const nlohmann::json* rate_limits_of(const nlohmann::json& report) {
    if (!report.is_object()) return nullptr;
    auto it = report.find("rateLimits");
    return it != report.end() && it->is_object() ? &*it : nullptr;
}

bool has_window_duration(const nlohmann::json& rl, const std::string& window_id) {
    auto entry = rl.find(window_id);
    if (entry == rl.end() || !entry->is_object()) return false;
    auto mins = entry->find("windowDurationMins");
    return mins != entry->end() && !mins->is_null();
}

UsageLimits merge_limits(UsageLimits fresh, const UsageLimits& cached, const nlohmann::json& rl) {
    for (auto& w : fresh.windows) {
        auto old = std::ranges::find(cached.windows, w.id, &UsageWindow::id);
        if (old == cached.windows.end()) continue;
        if (w.id != "individual" && !has_window_duration(rl, w.id)) {
            w.kind = old->kind;
            w.label = old->label;
            w.window_duration_mins = old->window_duration_mins;
        }
        if (!w.resets_at) w.resets_at = old->resets_at;
    }
    for (const auto& old : cached.windows)
        if (std::ranges::find(fresh.windows, old.id, &UsageWindow::id) == fresh.windows.end())
            fresh.windows.push_back(old);
    if (!fresh.reset_credits) fresh.reset_credits = cached.reset_credits;
    return fresh;
}

}  // namespace

void report_live_usage(const BridgeServices& services, const BridgeLaunch& launch, const nlohmann::json& report) {
    const nlohmann::json* rl = rate_limits_of(report);
    if (launch.driver_id != "codex" || !rl || rl->empty()) return;
    if (auto limit = rl->find("limitId"); limit != rl->end() && limit->is_string() && *limit != "codex") return;
    if (!services.codex_usage_limits) return;

    std::vector<std::pair<std::string, ProviderInstance>> candidates;
    {
        auto& cache = provider_status_cache();
        std::lock_guard lock(cache.mutex);
        for (const auto& [id, entry] : cache.by_instance)
            if (entry.status.usage_limits && entry.status.instance.driver == launch.driver_id)
                candidates.emplace_back(id, entry.status.instance);
    }
    std::erase_if(candidates, [&](const auto& c) { return agent_child_env(c.second) != launch.env; });
    if (candidates.empty()) return;

    const std::uint64_t now = runtime::clock().wall_ms();
    std::vector<std::pair<std::string, UsageLimits>> merged;
    {
        auto& cache = provider_status_cache();
        std::lock_guard lock(cache.mutex);
        for (const auto& [id, instance] : candidates) {
            auto it = cache.by_instance.find(id);
            if (it == cache.by_instance.end() || !it->second.status.usage_limits) continue;
            auto fresh = services.codex_usage_limits(report, now);
            if (!fresh) continue;
            UsageLimits limits = merge_limits(std::move(*fresh), *it->second.status.usage_limits, *rl);
            if (limits.windows.empty()) continue;
            it->second.status.usage_limits = limits;
            merged.emplace_back(id, std::move(limits));
        }
    }
    auto& times = provider_probe_times();
    std::lock_guard lock(times.mutex);
    for (const auto& [id, limits] : merged) {
        ProbeTimes& t = times.by_instance[id];
        t.last_usage_read = now;
        t.last_usage_miss.reset();
        if (services.bridge_app_handle) {
            try {
                services.bridge_app_handle(std::string(k_bridge_usage_live_event),
                                           nlohmann::json{{"agent", id}, {"limits", usage_limits_json(limits)}});
            } catch (...) {
                // A failed emit is no reason to lose the update.
            }
        }
    }
}

}  // namespace brind::bridge
