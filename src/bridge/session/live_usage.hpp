#pragma once
// Live usage limits: a running Codex session's rate-limit reports merged into the limits the
// agent check cached for the instance it was started from, and sent to the page.

#include <nlohmann/json_fwd.hpp>

#include "bridge/session/session_records.hpp"

namespace brind::bridge {

inline constexpr std::string_view k_bridge_usage_live_event = "bridge-usage-live";

// On the relay thread, inline; never fails. Reports that are not Codex's own limits, or
// that no cached instance with usage limits matches, change nothing.
void report_live_usage(const BridgeServices& services, const BridgeLaunch& launch, const nlohmann::json& report);

}  // namespace brind::bridge
