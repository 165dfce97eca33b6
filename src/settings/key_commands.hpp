#pragma once
// The page's commands about provider API keys: store and delete a key in the credential
// store, hand over a key for this run only, and report where a provider's key comes from.

#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brind::llm {
class RuntimeKeys;
}
namespace brind::commands {
struct CommandContext;
}

namespace brind::settings {

Result<void> save_api_key(std::string_view provider, std::string_view key);
Result<void> clear_api_key(std::string_view provider);
// Keeps (or, blank or absent, forgets) the provider's key for this run only; the gateway's
// key also serves as the account key of its hosted services, so each change of it is told to
// `account_key_changed` (when set).
void set_runtime_key(llm::RuntimeKeys& keys, std::string_view provider, std::optional<std::string_view> key,
                     const std::function<void()>& account_key_changed = {});
// {provider, stored, environment, runtime, ready, envVar}; when the credential store could
// not be asked, `stored` is false and `storeError` carries the store's message.
nlohmann::ordered_json api_key_state(const llm::RuntimeKeys& keys, std::string_view provider);
Result<bool> get_api_key_status(const llm::RuntimeKeys& keys, std::string_view provider);

// The run-only key store of the context's services; commands::k_not_set_up_text without one.
Result<std::shared_ptr<llm::RuntimeKeys>> runtime_keys(const commands::CommandContext& ctx);

}  // namespace brind::settings
