#include "bridge/providers/provider_jobs.hpp"

#include <optional>
#include <system_error>
#include <thread>

#include "bridge/programs/discovery.hpp"

namespace brind::bridge {

namespace {

const ProviderInstance* first_with_id(const std::vector<ProviderInstance>& instances, std::string_view id) {
    for (const auto& instance : instances)
        if (instance.id == id) return &instance;
    return nullptr;
}

}  // namespace

std::string not_set_up_text(std::string_view agent) { return std::string(agent) + " is not set up in Providers."; }

std::vector<ProviderStatus> check_instances_at_once(const std::vector<ProviderInstance>& instances, bool refresh,
                                                    bool include_usage, const ProviderCheckSettings& settings) {
    std::vector<std::optional<ProviderStatus>> slots(instances.size());
    std::vector<std::thread> threads;
    threads.reserve(instances.size());
    for (std::size_t i = 0; i < instances.size(); ++i) {
        try {
            threads.emplace_back([&, i] {
                slots[i] = check_bridge_agent(instances[i], refresh, include_usage, settings).status;
            });
        } catch (const std::system_error&) {
            threads.emplace_back();  // this instance is left out; the others go on
        }
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
    std::vector<ProviderStatus> statuses;
    for (auto& slot : slots)
        if (slot) statuses.push_back(std::move(*slot));
    return statuses;
}

std::vector<ProviderStatus> bridge_providers_job(bool refresh, bool include_usage, const ProviderCheckSettings& settings) {
    return check_instances_at_once(load_bridge_providers().instances, refresh, include_usage, settings);
}

Result<ProviderStatus> bridge_provider_limits_job(std::string_view agent, const ProviderCheckSettings& settings) {
    const auto list = load_bridge_providers();
    const ProviderInstance* instance = first_with_id(list.instances, agent);
    if (!instance) return fail(not_set_up_text(agent));
    return check_bridge_agent(*instance, true, true, settings).status;
}

Result<std::vector<ModelOption>> bridge_models_job(std::string_view agent, bool refresh,
                                                   const ProviderCheckSettings& settings) {
    const auto list = load_bridge_providers();
    const ProviderInstance* instance = first_with_id(list.instances, agent);
    if (!instance) return fail(not_set_up_text(agent));
    CachedStatus checked = check_bridge_agent(*instance, refresh, false, settings);
    if (!checked.models.empty()) return std::move(checked.models);
    if (checked.status.message) return fail(*checked.status.message);
    return std::vector<ModelOption>{};
}

}  // namespace brind::bridge
