#include "llm/runtime_keys.hpp"

#include "platform/text.hpp"
#include "state/providers.hpp"

namespace brind::llm {
namespace {

std::string provider_id(std::string_view provider) { return text::ascii_lower(text::trim(provider)); }

}  // namespace

void RuntimeKeys::store(std::string_view provider, std::optional<std::string_view> key) {
    std::string id = provider_id(provider);
    std::string_view value = key ? text::trim(*key) : std::string_view();
    std::lock_guard lock(mutex_);
    if (value.empty()) {
        keys_.erase(id);
    } else {
        keys_[std::move(id)] = std::string(value);
    }
}

std::optional<std::string> RuntimeKeys::key_for(std::string_view provider) const {
    const std::string id = provider_id(provider);
    std::lock_guard lock(mutex_);
    auto it = keys_.find(id);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> RuntimeKeys::account_key() const { return key_for(state::k_gateway_provider); }

}  // namespace brind::llm
