#pragma once
// The agent check behind the Providers screen: for one provider instance, is its program
// installed, which version runs and which is newer, is it signed in, which models does it
// offer and how much of its usage limits is spent. `check_bridge_agent` serves a stored
// result where the cache rules allow and serialises checks of one instance;
// `probe_bridge_agent` always asks the program.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/acp/acp_probe.hpp"
#include "bridge/claude/claude_probe.hpp"
#include "bridge/codex/codex_probe.hpp"
#include "bridge/programs/discovery.hpp"
#include "bridge/pi/pi_probe.hpp"
#include "bridge/checks/probe_tables.hpp"
#include "bridge/programs/provider_instances.hpp"

namespace brind::bridge {

// The cache rules, on the wall clock.
inline constexpr std::chrono::milliseconds k_usage_miss_backoff{600'000};   // after a read that gave none
inline constexpr std::chrono::milliseconds k_usage_stale_after{300'000};    // without refresh
inline constexpr std::chrono::milliseconds k_refresh_min_interval{60'000};  // one probe a minute on refresh
// The newest-version lookup, on the monotonic clock.
inline constexpr std::chrono::seconds k_latest_version_keep{3'600};
inline constexpr std::chrono::seconds k_latest_failure_keep{60};
inline constexpr std::chrono::milliseconds k_latest_version_timeout{8'000};
inline constexpr std::string_view k_default_npm_registry = "https://registry.npmjs.org";

// What the checks take from set-up: the registry they ask and the probes' waits. Tests point
// the registry at loopback and shorten the waits.
struct ProviderCheckSettings {
    std::string npm_registry{k_default_npm_registry};
    std::chrono::milliseconds latest_timeout = k_latest_version_timeout;
    std::chrono::milliseconds pi_wait = k_pi_probe_wait;
    std::chrono::milliseconds codex_wait = k_codex_probe_wait;
    ClaudeProbeWaits claude;
    AcpProbeWaits acp;
    InspectLimits inspect;
};

// The defaults, with the registry's base address from BRINDLEMARSH_NPM_REGISTRY when that is
// set (a company mirror, or a test's loopback registry).
ProviderCheckSettings provider_check_settings();

// The instance's status with its model list. Never fails: every failure is a status.
CachedStatus check_bridge_agent(const ProviderInstance& instance, bool refresh, bool include_usage,
                                const ProviderCheckSettings& settings = {});
CachedStatus probe_bridge_agent(const ProviderInstance& instance, bool include_usage,
                                const ProviderCheckSettings& settings = {});

// Whether two instances are the same for the cache: every field, with the value of each
// sensitive entry taken as empty on both sides.
bool same_instance_for_cache(const ProviderInstance& a, const ProviderInstance& b);

// The version in a program's version text: the first run of digits and dots with at least
// two inner dots (codex-cli 0.46.0 gives 0.46.0), else the whole text.
std::string version_in_text(std::string_view text);

// Semantic Versioning 2.0.0 precedence: `candidate` is newer than `installed`.
bool is_newer_version(std::string_view candidate, std::string_view installed);

// The newest published version of an npm package (remembered an hour, a failure a minute),
// asked of `settings.npm_registry`. Lookups of one package wait for each other; lookups of
// different packages never do.
std::optional<std::string> latest_npm_version(std::string_view package, const ProviderCheckSettings& settings);

// Empties the newest-version cache and the per-instance locks (tests only).
void reset_provider_checks_for_tests();

}  // namespace brind::bridge
