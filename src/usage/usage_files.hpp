#pragma once
// The usage files of each account in the data folder: the entry file (a compact JSON array
// of entries, oldest first) and the meta file (the state of the account's report queue).
// Both are written whole through a temporary file and a rename; a file that cannot be read
// as what it should be loads as empty and is first kept aside as "{name}.bad-{ms}", so the
// next write never replaces data that might still be recovered.
//
// Nothing here takes a lock: the callers hold the usage lock (state/usage_ledger.hpp) around
// every read and write of these files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/result.hpp"
#include "state/usage_ledger.hpp"

namespace brind::usage {

// One model's share of a report: `tokens` is the sum of the entries' weights, the other three
// the sums of their token counts.
struct ModelDelta {
    std::string model;
    std::uint64_t tokens = 0;
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t cache = 0;

    friend bool operator==(const ModelDelta&, const ModelDelta&) = default;
};

// An array of {"model","tokens","input","output","cache"}.
nlohmann::ordered_json model_deltas_json(const std::vector<ModelDelta>& deltas);

// A report handed out and not yet marked as sent.
struct PendingReport {
    std::string key;
    std::uint64_t used = 0;
    std::uint64_t due = 0;
    std::uint64_t at = 0;
    std::vector<ModelDelta> models;

    friend bool operator==(const PendingReport&, const PendingReport&) = default;
};

// The report state of one account.
struct UsageMeta {
    std::optional<std::uint64_t> reported_used;
    std::optional<std::uint64_t> reported_at;
    std::optional<PendingReport> pending;
    std::uint64_t seq = 0;

    friend bool operator==(const UsageMeta&, const UsageMeta&) = default;
};

// The key of an account's file names: the id trimmed, cut to 64 characters, and every
// character but ASCII letters, digits and "-" written "_". Empty: the plain file names.
std::string usage_account_file_key(std::string_view account);

// The data folder, made with its missing parents on every call; "no app data dir" without
// one, the OS text when it cannot be made.
Result<std::filesystem::path> usage_data_dir(const std::optional<std::filesystem::path>& data_dir);

// "usage.json" / "usage-{key}.json" and "usage_meta.json" / "usage_meta-{key}.json".
Result<std::filesystem::path> usage_entries_path(const std::optional<std::filesystem::path>& data_dir,
                                                 const std::optional<std::string>& account);
Result<std::filesystem::path> usage_meta_path(const std::optional<std::filesystem::path>& data_dir,
                                              const std::optional<std::string>& account);

// The entry file's text for `entries`, and the entries of such a text (none when it is not
// one: a missing field, a key given twice, a number that is not a non-negative integer,
// anything after the array). Entries come back as stored, weight included or not.
std::string entries_file_text(const std::vector<state::UsageEntry>& entries);
std::optional<std::vector<state::UsageEntry>> parse_entries_file(std::string_view text);

// The meta file's text, and the state of such a text (none when it is not one).
std::string meta_file_text(const UsageMeta& meta);
std::optional<UsageMeta> parse_meta_file(std::string_view text);

// The account's entries, each with a weight (computed for those stored without one); empty
// when the folder, the file or its content fails. Never fails.
std::vector<state::UsageEntry> load_usage_entries(const std::optional<std::filesystem::path>& data_dir,
                                                  const std::optional<std::string>& account);
// Writes the whole list to the account's entry file.
Result<void> save_usage_entries(const std::optional<std::filesystem::path>& data_dir,
                                const std::optional<std::string>& account,
                                const std::vector<state::UsageEntry>& entries);

// The account's report state; the empty state when the file is missing or not valid.
UsageMeta load_usage_meta(const std::optional<std::filesystem::path>& data_dir,
                          const std::optional<std::string>& account);
Result<void> save_usage_meta(const std::optional<std::filesystem::path>& data_dir,
                             const std::optional<std::string>& account, const UsageMeta& meta);

// Whether the file's metadata can be read (a link is followed).
bool file_exists(const std::filesystem::path& path);

}  // namespace brind::usage
