#include "llm/runtime_keys.hpp"

#include "platform/text.hpp"

#include <mutex>

namespace brind::llm {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::string> keys;
};
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

struct AccountSlot {
    std::mutex mutex;
    std::optional<std::string> key;
};
AccountSlot& account_slot() {
    static auto* s = new AccountSlot;
    return *s;
}

}  // namespace

void set_registry_runtime_key(std::string_view provider, std::optional<std::string_view> key) {
    std::string id = text::ascii_lower(provider);
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (key && !key->empty()) {
        r.keys[id] = std::string(*key);
    } else {
        r.keys.erase(id);
    }
}

std::optional<std::string> registry_runtime_key(std::string_view provider) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.keys.find(text::ascii_lower(provider));
    if (it == r.keys.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, std::string> registry_runtime_keys() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.keys;
}

void set_account_runtime_key(std::optional<std::string_view> key) {
    auto& s = account_slot();
    std::lock_guard lock(s.mutex);
    if (key && !key->empty()) {
        s.key = std::string(*key);
    } else {
        s.key.reset();
    }
}

std::optional<std::string> account_runtime_key() {
    auto& s = account_slot();
    std::lock_guard lock(s.mutex);
    return s.key;
}

}  // namespace brind::llm
