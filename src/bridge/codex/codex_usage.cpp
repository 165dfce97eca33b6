#include <limits>

#include "bridge/codex/codex_probe.hpp"
#include "bridge/base/driver_json.hpp"

namespace brind::bridge {

using Json = nlohmann::json;

namespace {

std::optional<double> codex_number(const Json* value) {
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

// A reset time: a whole number of seconds above zero whose milliseconds fit 64 bits.
std::optional<std::string> codex_reset_time(const Json* value) {
    if (!value || !value->is_number_integer()) return std::nullopt;
    std::uint64_t seconds = 0;
    if (value->is_number_unsigned()) {
        seconds = value->get<std::uint64_t>();
    } else {
        const std::int64_t s = value->get<std::int64_t>();
        if (s <= 0) return std::nullopt;
        seconds = static_cast<std::uint64_t>(s);
    }
    if (seconds == 0 || seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000))
        return std::nullopt;
    return format_iso_utc_ms(static_cast<std::int64_t>(seconds) * 1000);
}

struct CodexWindowKind {
    const char* kind;
    const char* label;
};
CodexWindowKind codex_kind_by_length(std::uint64_t minutes) {
    if (minutes < 10080) return {"session", "Session"};
    if (minutes < 43200) return {"weekly", "Weekly"};
    return {"monthly", "Monthly"};
}

}  // namespace

UsageLimits codex_usage_limits(const std::optional<Json>& value, std::int64_t now_ms) {
    if (!value) return usage_limits_probe_failed(now_ms, std::string(k_codex_no_usage));
    UsageLimits limits;
    limits.checked_at = format_iso_utc_ms(now_ms);
    const Json* snapshot = find_path(*value, "rateLimitsByLimitId.codex");
    if (!snapshot || !snapshot->is_object()) snapshot = find_member(*value, "rateLimits");
    if (!snapshot || !snapshot->is_object()) {
        limits.unavailable = UsageUnavailable{.reason = "unsupported", .message = std::nullopt};
        return limits;
    }
    const std::string plan = string_or(find_member(*snapshot, "planType"));
    const std::uint64_t primary_default = plan == "go" || plan == "free" ? 43200 : 300;
    for (const auto& [name, fallback] : {std::pair<const char*, std::uint64_t>{"primary", primary_default},
                                         std::pair<const char*, std::uint64_t>{"secondary", 10080}}) {
        const Json* w = find_member(*snapshot, name);
        const auto used = w ? codex_number(find_member(*w, "usedPercent")) : std::nullopt;
        if (!used) continue;
        const std::uint64_t minutes = count_or(find_member(*w, "windowDurationMins"), fallback);
        const CodexWindowKind k = codex_kind_by_length(minutes);
        limits.windows.push_back(usage_window(name, k.kind, k.label, *used, minutes, codex_reset_time(find_member(*w, "resetsAt"))));
    }
    if (const Json* individual = find_member(*snapshot, "individualLimit"))
        if (const auto remaining = codex_number(find_member(*individual, "remainingPercent")))
            limits.windows.push_back(usage_window("individual", "monthly", "Monthly credit limit", 100 - *remaining,
                                                  std::nullopt, codex_reset_time(find_member(*individual, "resetsAt"))));
    if (const auto count = count_of(find_path(*value, "rateLimitResetCredits.availableCount"))) {
        ResetCredits credits{.available_count = *count, .next_expires_at = std::nullopt};
        if (const Json* entries = find_path(*value, "rateLimitResetCredits.credits"))
            if (const auto at = codex_next_credit_expiry(*entries)) credits.next_expires_at = format_iso_utc_ms(*at);
        limits.reset_credits = std::move(credits);
    }
    return limits;
}

}  // namespace brind::bridge
