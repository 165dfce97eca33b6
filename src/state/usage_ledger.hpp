#pragma once
// UsageLedger: the usage records of the account in use and that account, kept in memory for
// usage accounting; the usage module mirrors them in the account's files.
//
// Lock order: the usage lock (the list's mutex) first, then the account mutex. The usage lock
// also serialises every read and write of the usage files, so whoever holds it may do file
// work inside; the account mutex is never held across file work. Code that holds the usage
// lock may take the model tables' mutexes (state/model_tables.hpp) after it, never before.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brind::state {

// One metered model call.
struct UsageEntry {
    // The call's weight in usage units; every entry in memory has one (a stored entry without
    // it is weighed when it is loaded).
    std::optional<std::uint64_t> weight;
    std::string model;      // the model id as the caller passed it
    std::uint64_t ts = 0;   // milliseconds since the Unix epoch (UTC)
    std::uint64_t input = 0;   // prompt tokens not served from a cache
    std::uint64_t output = 0;  // completion tokens
    std::uint64_t cache = 0;   // prompt tokens served from the provider's cache

    friend bool operator==(const UsageEntry&, const UsageEntry&) = default;
};

class UsageLedger {
public:
    explicit UsageLedger(std::vector<UsageEntry> entries = {}) : entries_(std::move(entries)) {}
    UsageLedger(const UsageLedger&) = delete;
    UsageLedger& operator=(const UsageLedger&) = delete;

    // Runs `work` on the live list under the usage lock and returns what it returns. The
    // usage files may be read and written inside; account() and set_account() may be called
    // inside (the account mutex comes second).
    template <typename F>
    decltype(auto) with_entries(F&& work) {
        std::lock_guard lock(entries_mutex_);
        return std::forward<F>(work)(entries_);
    }
    // A copy of the list, taken under the usage lock.
    std::vector<UsageEntry> entries() const {
        std::lock_guard lock(entries_mutex_);
        return entries_;
    }

    // The account whose files are in use; none: no account.
    std::optional<std::string> account() const {
        std::lock_guard lock(account_mutex_);
        return account_;
    }
    void set_account(std::optional<std::string> account) {
        std::lock_guard lock(account_mutex_);
        account_ = std::move(account);
    }

private:
    mutable std::mutex entries_mutex_;  // the usage lock
    std::vector<UsageEntry> entries_;

    mutable std::mutex account_mutex_;  // taken after the usage lock, never across file work
    std::optional<std::string> account_;
};

}  // namespace brind::state
