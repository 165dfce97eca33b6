#pragma once
// Reading the session logs that Claude Code and Codex write as JSON lines into usage records,
// one per usage line. What a file gave is remembered by path, so an unchanged log is not
// opened again and a grown one is read from where the last read stopped.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace brind::bridge {

enum class CliLogKind { claude, codex };

struct CliUsageRecord {
    std::string key;      // Claude Code: "{message id}:{request id}"; empty for Codex
    std::string session;
    std::string model;
    std::string provider;  // "claude" or "codex"
    std::int64_t ts_ms = 0;
    std::uint64_t input = 0;
    std::uint64_t cache_read = 0;
    std::uint64_t cache_write = 0;
    std::uint64_t output = 0;
    std::uint64_t cache_write_1h = 0;
    bool operator==(const CliUsageRecord&) const = default;
};

// The longest line that is looked at (its line feed counted).
inline constexpr std::size_t k_cli_log_line_cap = 4'194'304;
inline constexpr std::size_t k_cli_log_buffer = 8'192;

// Appends every record of the file to `out`: the remembered ones first, then the new ones, in
// file order. A file that cannot be stat'ed, opened or read contributes nothing and keeps its
// remembered entry.
void read_cli_usage(const std::filesystem::path& path, CliLogKind kind, std::vector<CliUsageRecord>& out);

using CliLogWork = std::vector<std::pair<std::filesystem::path, CliLogKind>>;
// A scan worker: takes the next file index from `next` until the list is done.
std::vector<CliUsageRecord> read_cli_usage_worker(const CliLogWork& work, std::atomic<std::size_t>& next);

// Forgets the files that can no longer be stat'ed.
void prune_cli_usage_file_cache();
void reset_cli_usage_file_cache_for_tests();

}  // namespace brind::bridge
