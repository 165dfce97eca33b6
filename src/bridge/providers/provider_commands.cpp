#include "bridge/providers/provider_commands.hpp"

#include <nlohmann/json.hpp>

#include "bridge/usage/cli_usage_summary.hpp"
#include "bridge/providers/provider_jobs.hpp"
#include "bridge/session/session_records.hpp"
#include "commands/deferred.hpp"
#include "commands/dispatcher.hpp"
#include "platform/clock.hpp"

// The page's instances are read by the file's strict reader, so that a malformed one is the
// command layer's argument error naming `list`.
template <>
struct brind::commands::RecordReader<brind::bridge::ProviderInstance> {
    static Result<bridge::ProviderInstance> read(const nlohmann::json& value) { return bridge::read_provider_instance(value); }
};

namespace brind::bridge {

namespace {

using commands::CommandContext;
using commands::field;
using ProviderValue = nlohmann::ordered_json;

struct ProvidersArgs {
    std::optional<bool> refresh;
    std::optional<bool> include_usage;
    static constexpr auto fields =
        std::tuple{field("refresh", &ProvidersArgs::refresh), field("includeUsage", &ProvidersArgs::include_usage)};
};
struct AgentArgs {
    std::string agent;
    static constexpr auto fields = std::tuple{field("agent", &AgentArgs::agent)};
};
struct ModelsArgs {
    std::string agent;
    std::optional<bool> refresh;
    static constexpr auto fields = std::tuple{field("agent", &ModelsArgs::agent), field("refresh", &ModelsArgs::refresh)};
};
struct UsageSummaryArgs {
    std::uint32_t days = 0;
    std::int64_t offset_minutes = 0;
    static constexpr auto fields = std::tuple{field("days", &UsageSummaryArgs::days),
                                              field("offsetMinutes", &UsageSummaryArgs::offset_minutes)};
};
struct SaveArgs {
    std::vector<ProviderInstance> list;
    static constexpr auto fields = std::tuple{field("list", &SaveArgs::list)};
};

// The checks' settings and waits of set-up, or their defaults in a build without bridge
// services (the Providers screen still works without bridged chats).
std::shared_ptr<const BridgeServices> provider_services(const CommandContext& ctx) {
    if (ctx.services().bridge) return ctx.services().bridge;
    return std::make_shared<const BridgeServices>();
}

ProviderValue statuses_json(const std::vector<ProviderStatus>& statuses) {
    ProviderValue out = ProviderValue::array();
    for (const auto& s : statuses) out.push_back(provider_status_json(s));
    return out;
}

void register_status_commands(commands::Dispatcher::Registrar& r) {
    r.add<ProvidersArgs>("bridge_providers", [](const CommandContext& ctx, const ProvidersArgs& a) -> Result<ProviderValue> {
        auto services = provider_services(ctx);
        return commands::settle_from_blocking_job(
            ctx, [services, refresh = a.refresh.value_or(false), usage = a.include_usage.value_or(false)]() -> Result<ProviderValue> {
                return statuses_json(bridge_providers_job(refresh, usage, services->checks));
            });
    });
    r.add<AgentArgs>("bridge_provider_limits", [](const CommandContext& ctx, const AgentArgs& a) -> Result<ProviderValue> {
        auto services = provider_services(ctx);
        return commands::settle_from_blocking_job(ctx, [services, agent = a.agent]() -> Result<ProviderValue> {
            return provider_status_json(TRY(bridge_provider_limits_job(agent, services->checks)));
        });
    });
    r.add<ModelsArgs>("bridge_models", [](const CommandContext& ctx, const ModelsArgs& a) -> Result<ProviderValue> {
        auto services = provider_services(ctx);
        return commands::settle_from_blocking_job(
            ctx, [services, agent = a.agent, refresh = a.refresh.value_or(false)]() -> Result<ProviderValue> {
                ProviderValue out = ProviderValue::array();
                for (const auto& m : TRY(bridge_models_job(agent, refresh, services->checks)))
                    out.push_back(bridge_model_json(m));
                return out;
            });
    });
}

void register_change_commands(commands::Dispatcher::Registrar& r) {
    r.add<AgentArgs>("bridge_update", [](const CommandContext& ctx, const AgentArgs& a) -> Result<ProviderValue> {
        return commands::settle_from_blocking_job(ctx, [agent = a.agent]() -> Result<ProviderValue> {
            return ProviderValue(TRY(bridge_update_job(agent)));
        });
    });
    r.add<SaveArgs>("bridge_save_providers", [](const CommandContext& ctx, const SaveArgs& a) -> Result<ProviderValue> {
        auto services = provider_services(ctx);
        return commands::settle_from_blocking_job(ctx, [services, list = a.list]() mutable -> Result<ProviderValue> {
            ProviderValue out = ProviderValue::array();
            for (const auto& instance : TRY(bridge_save_providers_job(std::move(list), services->waits)))
                out.push_back(provider_instance_json(instance));
            return out;
        });
    });
    r.add<UsageSummaryArgs>("bridge_usage_summary", [](const CommandContext& ctx, const UsageSummaryArgs& a) -> Result<ProviderValue> {
        auto services = provider_services(ctx);
        const auto now = static_cast<std::int64_t>(runtime::clock().wall_ms());
        return commands::settle_from_blocking_job(ctx, [services, a, now]() -> Result<ProviderValue> {
            return bridge_usage_summary_json(scan_cli_usage_logs(a.days, a.offset_minutes, now, services->usage));
        });
    });
}

}  // namespace

void register_provider_commands(commands::Dispatcher& dispatcher) {
    auto registrar = dispatcher.registrar("bridge");
    register_status_commands(registrar);
    register_change_commands(registrar);
}

}  // namespace brind::bridge
