#pragma once
// The usage accounting of this process: the ledger of the application state (the entries of
// the account in use) and that account's files in the data folder, which set-up hands over.
// Every operation holds the usage lock across its file work, so the recorder, the account
// switch and the report queue never see each other's half-done work.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/result.hpp"
#include "state/usage_ledger.hpp"
#include "usage/usage_report.hpp"
#include "usage/usage_summary.hpp"

namespace brind::usage {

// The token counts of one finished model call.
struct CallCounts {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t cache = 0;
    bool unmetered = false;  // the model client says the call is not to be counted
};

// Entries older than this are dropped when the next call is recorded (32 days)...
inline constexpr std::uint64_t k_usage_retention_ms = 2'764'800'000;
// ...and at most this many are kept, the newest.
inline constexpr std::size_t k_usage_entries_kept = 40'000;

class UsageBook {
public:
    // Moves a file; the default is std::filesystem::rename. Tests put a failing one in.
    using RenameFile = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;

    UsageBook(std::shared_ptr<state::UsageLedger> ledger, std::optional<std::filesystem::path> data_dir,
              RenameFile rename = {});

    // Weighs one call (doubled: the turn came from the phone; halved: a Chat-side turn;
    // doubled wins), appends it, prunes the list and writes it whole. Nothing happens for a
    // call with no tokens. The error is that of the write; the entry stays in memory and
    // reaches the file with the next good write.
    Result<void> record_call_usage(std::string_view model, const CallCounts& counts, bool doubled, bool halved);

    // Switches to the account (trimmed; blank or none: no account) and loads its entries,
    // first handing the no-account files to an account that has none of its own.
    Result<void> set_account(const std::optional<std::string>& account);

    // The summary of the last seven days of the account in use.
    UsageSummary summary();

    // The report to send next: the pending one again (more set), or a new one.
    UsageReport report_due();
    // Marks the report of `used` and `at` as sent; the error of the meta write.
    Result<void> mark_reported(std::uint64_t used, std::uint64_t at);

    const std::shared_ptr<state::UsageLedger>& ledger() const { return ledger_; }
    const std::optional<std::filesystem::path>& data_dir() const { return data_dir_; }

private:
    Result<void> hand_over(const std::optional<std::string>& account);
    std::error_code move_file(const std::filesystem::path& from, const std::filesystem::path& to) const;

    std::shared_ptr<state::UsageLedger> ledger_;
    std::optional<std::filesystem::path> data_dir_;
    RenameFile rename_;
    // Reports handed out whose meta write failed, by account file key: handed out again, key
    // unchanged, until a mark is written. Guarded by the usage lock.
    std::map<std::string, PendingReport> unwritten_reports_;
};

}  // namespace brind::usage
