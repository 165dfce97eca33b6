#pragma once
// The records through which the page learns a provider instance's state: its status, sign-in
// methods and usage limits, each written with its keys in a fixed order; and the time texts
// the usage probes read and write.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bridge/programs/provider_instances.hpp"

namespace brind::bridge {

struct SignInMethod {
    std::string id;
    std::string name;
    std::string description;
    std::string kind;               // "terminal" runs the program with `args` in a terminal
    std::vector<std::string> args;  // stays on the back end
    bool operator==(const SignInMethod&) const = default;
};

struct UsageWindow {
    std::string id;
    std::string kind;
    std::string label;
    double used_percent = 0;  // 0 to 100; not finite is written as null
    std::optional<std::string> resets_at;
    std::optional<std::uint64_t> window_duration_mins;
};

struct ResetCredits {
    std::uint64_t available_count = 0;
    std::optional<std::string> next_expires_at;
};

struct UsageUnavailable {
    std::string reason;  // "probeFailed", "unsupported", ...
    std::optional<std::string> message;
};

struct UsageLimits {
    std::string checked_at;  // the canonical time text
    std::vector<UsageWindow> windows;
    std::optional<ResetCredits> reset_credits;
    bool zero_spend_cap = false;  // written only when true
    std::optional<UsageUnavailable> unavailable;
};

struct ProviderAuth {
    std::string status = "unknown";  // "authenticated", "unauthenticated" or "unknown"
    std::optional<std::string> label;
};

struct ProviderStatus {
    ProviderInstance instance;  // sensitive values already masked
    std::string name;
    bool installed = false;
    std::optional<std::string> version;
    std::optional<std::string> program;
    std::string status;  // "ready", "warning", "error" or "disabled"
    ProviderAuth auth;
    std::optional<std::string> email;
    std::optional<std::string> message;
    std::uint64_t models = 0;
    std::optional<std::string> latest;
    std::optional<std::string> update_command;
    std::vector<SignInMethod> sign_in;
    bool can_sign_out = false;
    std::string device;
    std::uint64_t checked_at = 0;  // Unix milliseconds
    std::optional<UsageLimits> usage_limits;
};

nlohmann::ordered_json sign_in_method_json(const SignInMethod& method);
nlohmann::ordered_json usage_window_json(const UsageWindow& window);
nlohmann::ordered_json usage_limits_json(const UsageLimits& limits);
nlohmann::ordered_json provider_status_json(const ProviderStatus& status);

// The name of this computer: COMPUTERNAME, else HOSTNAME, else "This PC".
std::string device_name();

// Unix milliseconds as "2025-01-31T09:05:07.042Z" (UTC, years of at least four digits).
std::string format_iso_utc_ms(std::int64_t unix_ms);
// An ISO-8601 date and time ("T" or any byte between date and time, an optional fraction, an
// optional "Z" or offset) as Unix milliseconds; none when it is not accepted.
std::optional<std::int64_t> parse_iso_timestamp_ms(std::string_view text);

// A window with the used share clamped to 0..100.
UsageWindow usage_window(std::string id, std::string kind, std::string label, double used_percent,
                         std::optional<std::uint64_t> window_duration_mins, std::optional<std::string> resets_at);

// The limits of a failed reading at `unix_ms`: no windows, reason "probeFailed".
UsageLimits usage_limits_probe_failed(std::int64_t unix_ms, std::optional<std::string> message);

// The earliest expiry among Codex's credit entries whose "status" is "available" and whose
// "expiresAt" is a time text or a positive whole number of seconds.
std::optional<std::int64_t> codex_next_credit_expiry(const nlohmann::json& credits);

}  // namespace brind::bridge
