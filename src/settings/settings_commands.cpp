#include "settings/settings_commands.hpp"

#include "commands/deferred.hpp"
#include "commands/dispatcher.hpp"
#include "settings/command_groups.hpp"
#include "settings/key_commands.hpp"
#include "settings/window_look_commands.hpp"
#include "state/app_state.hpp"

#include <nlohmann/json.hpp>

namespace brind::settings {
namespace {

using commands::CommandContext;
using commands::field;
using Value = nlohmann::ordered_json;


struct ProviderArgs {
    std::string provider;
    static constexpr auto fields = std::tuple{field("provider", &ProviderArgs::provider)};
};
struct SaveApiKeyArgs {
    std::string provider;
    std::string key;
    static constexpr auto fields = std::tuple{field("provider", &SaveApiKeyArgs::provider),
                                              field("key", &SaveApiKeyArgs::key)};
};
struct SetRuntimeKeyArgs {
    std::string provider;
    std::optional<std::string> key;
    static constexpr auto fields = std::tuple{field("provider", &SetRuntimeKeyArgs::provider),
                                              field("key", &SetRuntimeKeyArgs::key)};
};

Result<Value> null_or(Result<void> r) {
    if (!r) return fail(std::move(r).error());
    return Value(nullptr);
}

}  // namespace

void register_settings_commands(commands::Dispatcher& dispatcher) {
    auto r = dispatcher.registrar(detail::k_settings_module);
    // Storing may wait for the user to unlock the keyring (up to the store's prompt time), so
    // it runs as a blocking job that answers the page when the store does.
    r.add<SaveApiKeyArgs>("save_api_key", [](const CommandContext& ctx, const SaveApiKeyArgs& a) -> Result<Value> {
        return commands::settle_from_blocking_job(ctx, [provider = a.provider, key = a.key]() -> Result<Value> {
            return null_or(save_api_key(provider, key));
        });
    });
    // Deleting may wait for an unlock prompt just as storing does.
    r.add<ProviderArgs>("clear_api_key", [](const CommandContext& ctx, const ProviderArgs& a) -> Result<Value> {
        return commands::settle_from_blocking_job(
            ctx, [provider = a.provider]() -> Result<Value> { return null_or(clear_api_key(provider)); });
    });
    r.add<SetRuntimeKeyArgs>("set_runtime_key", [](const CommandContext& ctx, const SetRuntimeKeyArgs& a) -> Result<Value> {
        set_runtime_key(*TRY(runtime_keys(ctx)), a.provider,
                        a.key ? std::optional<std::string_view>(*a.key) : std::nullopt,
                        ctx.services().account_key_changed);
        return Value(nullptr);
    });
    r.add<ProviderArgs>("api_key_state", [](const CommandContext& ctx, const ProviderArgs& a) -> Result<Value> {
        return api_key_state(*TRY(runtime_keys(ctx)), a.provider);
    });
    r.add<ProviderArgs>("get_api_key_status", [](const CommandContext& ctx, const ProviderArgs& a) -> Result<Value> {
        return Value(TRY(get_api_key_status(*TRY(runtime_keys(ctx)), a.provider)));
    });
    register_window_look_commands(dispatcher);
    detail::add_settings_record_commands(dispatcher);
    detail::add_custom_provider_commands(dispatcher);
    detail::add_model_table_commands(dispatcher);
    detail::add_connection_test_commands(dispatcher);
}

}  // namespace brind::settings
