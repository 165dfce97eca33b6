#pragma once
// Finding the session logs of Claude Code and Codex that may hold usage in a window, reading
// them on worker threads, and the public table of model prices with its cache file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bridge/usage/cli_usage_log.hpp"

namespace brind::bridge {

// A public table of model prices and context windows in the usual JSON form.
inline constexpr std::string_view k_default_price_table_url =
    "https://raw.githubusercontent.com/BerriAI/litellm/main/model_prices_and_context_window.json";
inline constexpr std::string_view k_price_cache_file_name = "bridge-model-prices.json";
inline constexpr std::chrono::milliseconds k_price_table_fresh{86'400'000};
inline constexpr std::chrono::milliseconds k_price_retry_after{600'000};
inline constexpr std::chrono::milliseconds k_price_download_timeout{15'000};

// Where the price table comes from; tests serve it from loopback.
struct CliUsageSettings {
    std::string price_table_url{k_default_price_table_url};
    std::chrono::milliseconds download_timeout = k_price_download_timeout;
};

// The defaults, with the table's address from BRINDLEMARSH_PRICE_TABLE_URL when that is set.
CliUsageSettings cli_usage_settings();

struct LogRoots {
    std::vector<std::filesystem::path> claude;
    std::vector<std::filesystem::path> codex;
};
// The programs' default folders, then those of the configured instances in file order.
LogRoots cli_log_roots();
// The existing `sub` folders of the roots, in order, each path key once.
std::vector<std::filesystem::path> existing_log_folders(const std::vector<std::filesystem::path>& roots,
                                                        std::string_view sub);
// The ".jsonl" regular files below the folder (links not followed) modified at or after
// `cutoff_ms`, or whose time cannot be read.
std::vector<std::filesystem::path> list_recent_jsonl_files(const std::filesystem::path& folder, std::int64_t cutoff_ms);
// Every record of the logs modified at or after the cut-off, read on worker threads.
std::vector<CliUsageRecord> collect_cli_usage_records(std::int64_t cutoff_ms);

struct ModelPrice {
    double input = 0, output = 0, cache_read = 0, cache_write = 0, cache_write_1h = 0;
    bool operator==(const ModelPrice&) const = default;
};
std::optional<ModelPrice> model_price_from_entry(const nlohmann::json& entry);
// The model's prices: its full name, without a bracketed suffix, without a date suffix; then
// under the known provider prefixes; then the first key in byte order ending in "/" and the name.
std::optional<ModelPrice> resolve_model_price(const nlohmann::json& table, std::string_view model);
std::optional<nlohmann::json> read_price_file(const std::filesystem::path& path);

// The one parsed table every caller shares (null JSON when none could be had): fresh for a
// day, the cache file within its day, a download otherwise, and no new download for ten
// minutes after a failed one.
std::shared_ptr<const nlohmann::json> current_price_table(const CliUsageSettings& settings);
void reset_price_table_for_tests();

}  // namespace brind::bridge
