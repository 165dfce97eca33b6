#pragma once
// UsageLedger: the usage records loaded at start and the account they are counted for, kept
// in memory for usage accounting. Each has its own lock; neither is held while the other (or
// any other lock of the program) is taken, except what an edit passed in takes.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brind::state {

class UsageLedger {
public:
    explicit UsageLedger(std::vector<nlohmann::json> entries = {});
    UsageLedger(const UsageLedger&) = delete;
    UsageLedger& operator=(const UsageLedger&) = delete;
    ~UsageLedger();

    std::vector<nlohmann::json> entries() const;
    // Runs `edit` on the live list under its lock (no file or network work inside).
    void with_entries(const std::function<void(std::vector<nlohmann::json>&)>& edit);
    std::optional<std::string> account() const;
    void set_account(std::optional<std::string> account);

private:
    mutable std::mutex entries_mutex_;
    std::vector<nlohmann::json> entries_;

    mutable std::mutex account_mutex_;
    std::optional<std::string> account_;
};

}  // namespace brind::state
