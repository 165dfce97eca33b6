#include "bridge/programs/usage_limits.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/text.hpp"

namespace brind::bridge {

namespace {

using nlohmann::ordered_json;

constexpr std::int64_t k_ms_per_day = 86'400'000;

ordered_json text_or_null(const std::optional<std::string>& value) {
    if (!value) return nullptr;
    return *value;
}

// Days since 1970-01-01 of a proleptic Gregorian date (years starting in March, 400-year eras).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146'097 + doe - 719'468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month, day;
};

CivilDate civil_from_days(std::int64_t z) {
    z += 719'468;
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t doe = z - era * 146'097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2), month, day};
}

// An optional sign and at least one ASCII digit, nothing else.
std::optional<std::int64_t> signed_field(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// The offset in minutes east of UTC; none when the text is not an offset.
std::optional<std::int64_t> offset_minutes(std::string_view part) {
    if (part.empty() || part == "Z" || part == "z") return 0;
    if (part.front() != '+' && part.front() != '-') return std::nullopt;
    const std::int64_t sign = part.front() == '-' ? -1 : 1;
    const std::string_view rest = part.substr(1);
    std::optional<std::int64_t> hours, minutes;
    if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
        hours = signed_field(rest.substr(0, colon));
        minutes = signed_field(rest.substr(colon + 1));
    } else if (rest.size() == 2) {
        hours = signed_field(rest);
        minutes = 0;
    } else if (rest.size() == 4) {
        hours = signed_field(rest.substr(0, 2));
        minutes = signed_field(rest.substr(2, 2));
    }
    if (!hours || !minutes) return std::nullopt;
    return sign * (*hours * 60 + *minutes);
}

}  // namespace

ordered_json sign_in_method_json(const SignInMethod& method) {
    ordered_json out;
    out["id"] = method.id;
    out["name"] = method.name;
    out["description"] = method.description;
    out["kind"] = method.kind;
    return out;
}

ordered_json usage_window_json(const UsageWindow& window) {
    ordered_json out;
    out["id"] = window.id;
    out["kind"] = window.kind;
    out["label"] = window.label;
    if (std::isfinite(window.used_percent))
        out["usedPercent"] = window.used_percent;
    else
        out["usedPercent"] = nullptr;
    if (window.resets_at) out["resetsAt"] = *window.resets_at;
    if (window.window_duration_mins) out["windowDurationMins"] = *window.window_duration_mins;
    return out;
}

ordered_json usage_limits_json(const UsageLimits& limits) {
    ordered_json out;
    out["checkedAt"] = limits.checked_at;
    auto windows = ordered_json::array();
    for (const auto& window : limits.windows) windows.push_back(usage_window_json(window));
    out["windows"] = std::move(windows);
    if (limits.reset_credits) {
        ordered_json credits;
        credits["availableCount"] = limits.reset_credits->available_count;
        if (limits.reset_credits->next_expires_at) credits["nextExpiresAt"] = *limits.reset_credits->next_expires_at;
        out["resetCredits"] = std::move(credits);
    }
    if (limits.zero_spend_cap) out["zeroSpendCap"] = true;
    if (limits.unavailable) {
        ordered_json unavailable;
        unavailable["reason"] = limits.unavailable->reason;
        if (limits.unavailable->message) unavailable["message"] = *limits.unavailable->message;
        out["unavailable"] = std::move(unavailable);
    }
    return out;
}

ordered_json provider_status_json(const ProviderStatus& status) {
    ordered_json out;
    out["instance"] = provider_instance_json(status.instance);
    out["name"] = status.name;
    out["installed"] = status.installed;
    out["version"] = text_or_null(status.version);
    out["program"] = text_or_null(status.program);
    out["status"] = status.status;
    ordered_json auth;
    auth["status"] = status.auth.status;
    auth["label"] = text_or_null(status.auth.label);
    out["auth"] = std::move(auth);
    out["email"] = text_or_null(status.email);
    out["message"] = text_or_null(status.message);
    out["models"] = status.models;
    out["latest"] = text_or_null(status.latest);
    out["updateCommand"] = text_or_null(status.update_command);
    auto methods = ordered_json::array();
    for (const auto& method : status.sign_in) methods.push_back(sign_in_method_json(method));
    out["signIn"] = std::move(methods);
    out["canSignOut"] = status.can_sign_out;
    out["device"] = status.device;
    out["checkedAt"] = status.checked_at;
    if (status.usage_limits)
        out["usageLimits"] = usage_limits_json(*status.usage_limits);
    else
        out["usageLimits"] = nullptr;
    return out;
}

std::string device_name() {
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"})
        if (const char* value = std::getenv(name); value && *value) return text::lossy_utf8(value);
    return "This PC";
}

std::string format_iso_utc_ms(std::int64_t unix_ms) {
    std::int64_t days = unix_ms / k_ms_per_day;
    std::int64_t of_day = unix_ms % k_ms_per_day;
    if (of_day < 0) {
        of_day += k_ms_per_day;
        --days;
    }
    const CivilDate date = civil_from_days(days);
    char out[64];
    std::snprintf(out, sizeof out, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(date.year),
                  date.month, date.day, static_cast<long long>(of_day / 3'600'000),
                  static_cast<long long>(of_day / 60'000 % 60), static_cast<long long>(of_day / 1000 % 60),
                  static_cast<long long>(of_day % 1000));
    return out;
}

std::optional<std::int64_t> parse_iso_timestamp_ms(std::string_view input) {
    const std::string_view s = text::trim(input);
    if (s.size() < 19) return std::nullopt;
    const auto year = signed_field(s.substr(0, 4));
    const auto month = signed_field(s.substr(5, 2));
    const auto day = signed_field(s.substr(8, 2));
    const auto hour = signed_field(s.substr(11, 2));
    const auto minute = signed_field(s.substr(14, 2));
    const auto second = signed_field(s.substr(17, 2));
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    std::int64_t millis = 0;
    std::string_view offset_part;
    if (s.size() > 19 && s[19] == '.') {
        std::size_t end = 20;
        while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
        const std::string_view digits = s.substr(20, end - 20);
        for (std::size_t i = 0; i < 3; ++i) millis = millis * 10 + (i < digits.size() ? digits[i] - '0' : 0);
        offset_part = s.substr(end);
    } else {
        offset_part = s.substr(19);
    }
    const auto offset = offset_minutes(offset_part);
    if (!offset) return std::nullopt;
    return days_from_civil(*year, *month, *day) * k_ms_per_day + *hour * 3'600'000 + *minute * 60'000 +
           *second * 1000 + millis - *offset * 60'000;
}

UsageWindow usage_window(std::string id, std::string kind, std::string label, double used_percent,
                         std::optional<std::uint64_t> window_duration_mins, std::optional<std::string> resets_at) {
    UsageWindow window;
    window.id = std::move(id);
    window.kind = std::move(kind);
    window.label = std::move(label);
    // NaN stays NaN (written as null); everything else is brought into range.
    window.used_percent = used_percent < 0 ? 0 : used_percent > 100 ? 100 : used_percent;
    window.resets_at = std::move(resets_at);
    window.window_duration_mins = window_duration_mins;
    return window;
}

UsageLimits usage_limits_probe_failed(std::int64_t unix_ms, std::optional<std::string> message) {
    UsageLimits limits;
    limits.checked_at = format_iso_utc_ms(unix_ms);
    limits.unavailable = UsageUnavailable{"probeFailed", std::move(message)};
    return limits;
}

std::optional<std::int64_t> codex_next_credit_expiry(const nlohmann::json& credits) {
    if (!credits.is_array()) return std::nullopt;
    std::optional<std::int64_t> earliest;
    for (const auto& entry : credits) {
        if (!entry.is_object()) continue;
        const auto status = entry.find("status");
        if (status == entry.end() || !status->is_string() || status->get<std::string>() != "available") continue;
        const auto expires = entry.find("expiresAt");
        if (expires == entry.end()) continue;
        std::optional<std::int64_t> at;
        if (expires->is_string()) {
            at = parse_iso_timestamp_ms(expires->get<std::string>());
        } else if (expires->is_number_unsigned() || expires->is_number_integer()) {
            // Whole seconds above zero; a product past 64 bits is not usable.
            const bool positive = expires->is_number_unsigned() ? expires->get<std::uint64_t>() > 0
                                                                : expires->get<std::int64_t>() > 0;
            if (positive) {
                const std::uint64_t seconds = expires->is_number_unsigned()
                                                  ? expires->get<std::uint64_t>()
                                                  : static_cast<std::uint64_t>(expires->get<std::int64_t>());
                if (seconds <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000))
                    at = static_cast<std::int64_t>(seconds) * 1000;
            }
        }
        if (at && (!earliest || *at < *earliest)) earliest = at;
    }
    return earliest;
}

}  // namespace brind::bridge
