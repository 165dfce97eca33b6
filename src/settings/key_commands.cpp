#include "settings/key_commands.hpp"

#include "commands/dispatcher.hpp"
#include "llm/runtime_keys.hpp"
#include "platform/text.hpp"
#include "platform/text_clip.hpp"
#include "state/credentials.hpp"
#include "state/model_tables.hpp"
#include "state/providers.hpp"

#include <nlohmann/json.hpp>

namespace brind::settings {

Result<void> save_api_key(std::string_view provider_arg, std::string_view key_arg) {
    std::string provider(text::trim(provider_arg));
    if (!state::provider_exists(provider)) {
        return fail(text::clip_for_echo(provider) + " is not a provider this app can connect.");
    }
    std::string_view key = text::trim(key_arg);
    if (key.empty()) return fail("Paste a key first.");
    return state::save_secret_to_keyring(provider, key);
}

Result<void> clear_api_key(std::string_view provider_arg) {
    return state::delete_secret_from_keyring(text::trim(provider_arg));
}

void set_runtime_key(llm::RuntimeKeys& keys, std::string_view provider, std::optional<std::string_view> key,
                     const std::function<void()>& account_key_changed) {
    keys.store(provider, key);
    // The hosted media catalogue belongs to the account: a new key fetches it, no key empties it.
    if (account_key_changed && text::ascii_lower(text::trim(provider)) == state::k_gateway_provider)
        account_key_changed();
}

nlohmann::ordered_json api_key_state(const llm::RuntimeKeys& keys, std::string_view provider_arg) {
    std::string provider(text::trim(provider_arg));
    auto exists = state::secret_entry_exists(provider);
    bool stored = exists && *exists;
    bool environment = state::read_provider_key_env(provider).has_value();
    bool runtime = keys.key_for(provider).has_value();
    auto env_var = state::get_provider_key_env_name(provider);

    nlohmann::ordered_json out;
    out["provider"] = provider;
    out["stored"] = stored;
    out["environment"] = environment;
    out["runtime"] = runtime;
    out["ready"] = stored || environment || runtime;
    out["envVar"] = env_var ? nlohmann::ordered_json(std::string(*env_var)) : nlohmann::ordered_json();
    if (!exists) out["storeError"] = exists.error().message();
    return out;
}

Result<bool> get_api_key_status(const llm::RuntimeKeys& keys, std::string_view provider_arg) {
    std::string provider(text::trim(provider_arg));
    if (keys.key_for(provider)) return true;
    // A store that cannot be reached or is locked is reported, not taken for "no key".
    return state::secret_entry_exists(provider);
}

Result<std::shared_ptr<llm::RuntimeKeys>> runtime_keys(const commands::CommandContext& ctx) {
    if (!ctx.services().runtime_keys) return fail(std::string(commands::k_not_set_up_text));
    return ctx.services().runtime_keys;
}

}  // namespace brind::settings
