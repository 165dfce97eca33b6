#include "state/usage_ledger.hpp"

#include <nlohmann/json.hpp>

namespace brind::state {

UsageLedger::UsageLedger(std::vector<nlohmann::json> entries) : entries_(std::move(entries)) {}

UsageLedger::~UsageLedger() = default;

std::vector<nlohmann::json> UsageLedger::entries() const {
    std::lock_guard lock(entries_mutex_);
    return entries_;
}

void UsageLedger::with_entries(const std::function<void(std::vector<nlohmann::json>&)>& edit) {
    std::lock_guard lock(entries_mutex_);
    edit(entries_);
}

std::optional<std::string> UsageLedger::account() const {
    std::lock_guard lock(account_mutex_);
    return account_;
}

void UsageLedger::set_account(std::optional<std::string> account) {
    std::lock_guard lock(account_mutex_);
    account_ = std::move(account);
}

}  // namespace brind::state
