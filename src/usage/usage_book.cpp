#include "usage/usage_book.hpp"

#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "usage/usage_cost.hpp"
#include "usage/usage_files.hpp"

namespace brind::usage {

namespace {

constexpr double k_doubled_factor = 2.0;
constexpr double k_halved_factor = 0.5;

// The key under which an account's report is kept while it cannot be written.
std::string report_slot(const std::optional<std::string>& account) {
    return account ? usage_account_file_key(*account) : std::string();
}

}  // namespace

UsageBook::UsageBook(std::shared_ptr<state::UsageLedger> ledger, std::optional<std::filesystem::path> data_dir,
                     RenameFile rename)
    : ledger_(std::move(ledger)), data_dir_(std::move(data_dir)), rename_(std::move(rename)) {}

std::error_code UsageBook::move_file(const std::filesystem::path& from, const std::filesystem::path& to) const {
    if (rename_) return rename_(from, to);
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    return ec;
}

Result<void> UsageBook::record_call_usage(std::string_view model, const CallCounts& counts, bool doubled,
                                          bool halved) {
    if (counts.unmetered || add_units(add_units(counts.input, counts.output), counts.cache) == 0) return {};
    return ledger_->with_entries([&](std::vector<state::UsageEntry>& entries) -> Result<void> {
        const std::optional<std::string> account = ledger_->account();
        // The first entry of a store without report state starts the queue at zero, so that
        // its first report counts everything recorded from here on.
        if (entries.empty())
            if (auto meta = usage_meta_path(data_dir_, account); meta && !file_exists(*meta))
                (void)save_usage_meta(data_dir_, account, UsageMeta{.reported_used = 0});

        state::UsageEntry entry{.model = std::string(model),
                                .ts = runtime::clock().wall_ms(),
                                .input = counts.input,
                                .output = counts.output,
                                .cache = counts.cache};
        const double factor = doubled ? k_doubled_factor : halved ? k_halved_factor : 1.0;
        entry.weight = round_to_units(static_cast<double>(usage_entry_cost(entry)) * factor);
        entries.push_back(std::move(entry));

        const std::uint64_t now = runtime::clock().wall_ms();
        std::erase_if(entries, [&](const state::UsageEntry& e) { return !within(e.ts, now, k_usage_retention_ms); });
        if (entries.size() > k_usage_entries_kept)
            entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - k_usage_entries_kept));
        return save_usage_entries(data_dir_, account, entries);
    });
}

Result<void> UsageBook::hand_over(const std::optional<std::string>& account) {
    for (auto path_of : {&usage_entries_path, &usage_meta_path}) {
        const std::filesystem::path own = TRY(path_of(data_dir_, account));
        const std::filesystem::path plain = TRY(path_of(data_dir_, std::nullopt));
        if (file_exists(own) || !file_exists(plain)) continue;
        if (std::error_code ec = move_file(plain, own)) return fail(ec.message());
    }
    return {};
}

Result<void> UsageBook::set_account(const std::optional<std::string>& account) {
    std::optional<std::string> next;
    if (account)
        if (std::string_view trimmed = text::trim(*account); !trimmed.empty()) next = std::string(trimmed);
    return ledger_->with_entries([&](std::vector<state::UsageEntry>& entries) -> Result<void> {
        if (ledger_->account() == next) return {};
        ledger_->set_account(next);
        Result<void> status;
        if (auto folder = usage_data_dir(data_dir_); !folder)
            status = fail(std::move(folder).error());
        else if (next)
            status = hand_over(next);
        // On every path, a failed hand-over included, the list becomes the new account's, so
        // no entry of the old account is ever written into the new account's file.
        entries = load_usage_entries(data_dir_, next);
        return status;
    });
}

UsageSummary UsageBook::summary() {
    return ledger_->with_entries([&](std::vector<state::UsageEntry>& entries) {
        return compute_usage_summary(entries, runtime::clock().wall_ms());
    });
}

UsageReport UsageBook::report_due() {
    return ledger_->with_entries([&](std::vector<state::UsageEntry>& entries) {
        const std::optional<std::string> account = ledger_->account();
        UsageMeta meta = load_usage_meta(data_dir_, account);
        if (meta.pending) return UsageReport{*meta.pending, true};
        // A report whose write failed is still the one on its way: a new one would count
        // the same entries under another key.
        if (auto kept = unwritten_reports_.find(report_slot(account)); kept != unwritten_reports_.end())
            return UsageReport{kept->second, true};
        UsageReport report = make_usage_report(entries, meta, runtime::clock().wall_ms());
        if (!save_usage_meta(data_dir_, account, meta)) unwritten_reports_[report_slot(account)] = report.report;
        return report;
    });
}

Result<void> UsageBook::mark_reported(std::uint64_t used, std::uint64_t at) {
    return ledger_->with_entries([&](std::vector<state::UsageEntry>&) -> Result<void> {
        const std::optional<std::string> account = ledger_->account();
        UsageMeta meta = load_usage_meta(data_dir_, account);
        mark_usage_reported(meta, used, at);
        Result<void> saved = save_usage_meta(data_dir_, account, meta);
        if (saved) unwritten_reports_.erase(report_slot(account));
        return saved;
    });
}

}  // namespace brind::usage
