#pragma once
// The Providers screen's jobs: every instance's status, one instance's limits and models,
// updating an agent program, and saving the instance list. Each runs on the blocking pool.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/checks/provider_check.hpp"
#include "bridge/programs/provider_instances.hpp"
#include "bridge/session/session_records.hpp"
#include "platform/result.hpp"

namespace brind::bridge {

// The statuses of the loaded list, in its order, one check per instance running at once; a
// check whose thread could not run leaves out only its own element.
std::vector<ProviderStatus> bridge_providers_job(bool refresh, bool include_usage, const ProviderCheckSettings& settings);
std::vector<ProviderStatus> check_instances_at_once(const std::vector<ProviderInstance>& instances, bool refresh,
                                                    bool include_usage, const ProviderCheckSettings& settings);

// The first loaded instance with exactly this id, checked with refresh and usage.
Result<ProviderStatus> bridge_provider_limits_job(std::string_view agent, const ProviderCheckSettings& settings);

// The models of the first loaded instance with this id, from a check without usage; the
// status message is the error when it lists none.
Result<std::vector<ModelOption>> bridge_models_job(std::string_view agent, bool refresh,
                                                   const ProviderCheckSettings& settings);

// "{agent} is not set up in Providers."
std::string not_set_up_text(std::string_view agent);

inline constexpr std::chrono::milliseconds k_update_limit{300'000};
inline constexpr std::string_view k_update_timed_out = "The update took longer than 5 minutes and was stopped.";
inline constexpr std::string_view k_update_unfinished = "The update did not finish.";
inline constexpr std::size_t k_update_message_lines = 4;

// The last `count` non-blank lines of `text`, each trimmed, joined by line feeds.
std::string last_output_lines(std::string_view text, std::size_t count);

// Runs the instance's program's own updater (else "npm install -g {package}@latest"), one
// update of a command at a time, and answers with the last four lines it printed.
Result<std::string> bridge_update_job(std::string_view agent, std::chrono::milliseconds limit = k_update_limit);

// Saves the list as the page edited it: validated, its secrets in the secret store, the file
// written whole, stale secrets deleted, the checks emptied and the sessions that no enabled
// instance can serve closed. Answers with the list as the page should show it.
Result<std::vector<ProviderInstance>> bridge_save_providers_job(std::vector<ProviderInstance> list,
                                                                const BridgeWaits& waits = {});

}  // namespace brind::bridge
