#pragma once
// The page's commands about provider API keys: store and delete a key in the credential
// store, hand over a key for this run only, and report where a provider's key comes from.

#include "platform/result.hpp"
#include "state/app_state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace brind::settings {

Result<void> save_api_key(std::string_view provider, std::string_view key);
Result<void> clear_api_key(std::string_view provider);
void set_runtime_key(state::AppState& state, std::string_view provider, std::optional<std::string_view> key);
// {provider, stored, environment, runtime, ready, envVar}; when the credential store could
// not be asked, `stored` is false and `storeError` carries the store's message.
nlohmann::ordered_json api_key_state(state::AppState& state, std::string_view provider);
Result<bool> get_api_key_status(state::AppState& state, std::string_view provider);

}  // namespace brind::settings
