#pragma once
// The Claude Code probe: starts the program once as a short-lived child in stream-json mode,
// asks it "initialize" (and "get_usage" when limits are wanted), stops it, and tells from the
// answers whether it is signed in and how, which models it offers and how much of its usage
// limits is spent.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/programs/agent_env.hpp"
#include "bridge/programs/probe_records.hpp"
#include "bridge/programs/usage_limits.hpp"
#include "platform/result.hpp"

namespace brind::bridge {

inline constexpr std::chrono::milliseconds k_claude_initialize_wait{20'000};
inline constexpr std::chrono::milliseconds k_claude_usage_wait{10'000};
struct ClaudeProbeWaits {
    std::chrono::milliseconds initialize = k_claude_initialize_wait;
    std::chrono::milliseconds usage = k_claude_usage_wait;
};

inline constexpr std::string_view k_claude_no_answer = "The coding agent did not answer in time.";
inline constexpr std::string_view k_claude_no_limits = "Could not read limits.";

// The report for one instance, or the error; the child is stopped with its whole group and
// reaped before the answers are looked at. Blocks for at most the two waits and the start.
Result<ProbeReport> probe_claude(const ProbeRequest& request, const ClaudeProbeWaits& waits = {});

// The next model among `entries` from `cursor` on: entries that are no object or have no
// string "value" are passed over; none at the end.
std::optional<BridgeModel> parse_claude_model(const nlohmann::json::array_t& entries, std::size_t& cursor);

// The sign-in state the "account" member of the initialize answer shows; `custom_endpoint`
// (a base address is configured) decides first.
ProviderAuth claude_sign_in(const nlohmann::json& account, bool custom_endpoint);

// The limits the get_usage answer gives (none: it was not answered), read at `now_ms`.
UsageLimits claude_usage_limits(const std::optional<nlohmann::json>& usage, std::int64_t now_ms);

// "seven_day_" + the slug of a model's display name: ASCII letters lower-cased, digits kept,
// every other character (each non-ASCII one whole) one "_".
std::string claude_model_window_id(std::string_view display_name);

}  // namespace brind::bridge
