// The usage scan over a large scratch HOME, for bench/compare_cli_usage.sh.
//
//   bench_cli_usage generate HOME FILES MEGABYTES   writes Claude Code logs (and a tenth as
//                                                   Codex logs) under HOME
//   bench_cli_usage scan HOME                       the summary of the last 30 days twice in
//                                                   one process: cold, then warm (nothing
//                                                   changed); prints "cold=S warm=S records=N
//                                                   peak_kib=K"
//
// The price table is not fetched (its address is a closed loopback port), so only the
// reading and the summing are measured.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bridge/usage/cli_usage_summary.hpp"
#include "bridge/programs/usage_limits.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string claude_line(std::int64_t ts, std::size_t n, std::size_t pad) {
    return "{\"parentUuid\":\"p\",\"isSidechain\":false,\"type\":\"assistant\",\"timestamp\":\"" +
           brind::bridge::format_iso_utc_ms(ts) + "\",\"sessionId\":\"s" + std::to_string(n % 97) +
           "\",\"requestId\":\"req_" + std::to_string(n) + "\",\"message\":{\"id\":\"msg_" + std::to_string(n) +
           "\",\"model\":\"claude-sonnet-4-5\",\"content\":[{\"type\":\"text\",\"text\":\"" + std::string(pad, 'x') +
           "\"}],\"usage\":{\"input_tokens\":12,\"cache_creation_input_tokens\":340,\"cache_read_input_tokens\":5600,"
           "\"output_tokens\":78,\"cache_creation\":{\"ephemeral_1h_input_tokens\":0}}}}\n";
}
std::string user_line(std::size_t pad) {
    return "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"" + std::string(pad, 'y') + "\"}}\n";
}
std::string codex_line(std::int64_t ts, std::size_t n) {
    return "{\"timestamp\":\"" + brind::bridge::format_iso_utc_ms(ts) +
           "\",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{\"total_token_usage\":{\"total_tokens\":" +
           std::to_string(1000 + n) + "},\"last_token_usage\":{\"input_tokens\":900,\"cached_input_tokens\":600,\"output_tokens\":40}}}}\n";
}

int generate(const fs::path& home, std::size_t files, std::size_t megabytes) {
    const std::size_t per_file = megabytes * 1024 * 1024 / files;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::size_t n = 0;
    for (std::size_t f = 0; f < files; ++f) {
        const bool codex = f % 10 == 9;
        const fs::path dir = codex ? home / ".codex/sessions/2026/12" : home / ".claude/projects" / ("p" + std::to_string(f % 40));
        fs::create_directories(dir);
        std::ofstream out(dir / ("log-" + std::to_string(f) + ".jsonl"), std::ios::binary);
        std::size_t written = 0;
        if (codex) {
            const std::string meta = "{\"type\":\"session_meta\",\"payload\":{\"id\":\"c" + std::to_string(f) + "\"}}\n";
            out << meta;
            written += meta.size();
        }
        while (written < per_file) {
            const std::int64_t ts = now - static_cast<std::int64_t>(n % (20 * 86'400)) * 1000;
            std::string line = codex ? codex_line(ts, n) : (n % 3 == 0 ? user_line(1500) : claude_line(ts, n, 600));
            written += line.size();
            out << line;
            ++n;
        }
    }
    std::printf("lines=%zu\n", n);
    return 0;
}

int scan(const fs::path& home) {
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::unsetenv("CODEX_HOME");
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    brind::bridge::CliUsageSettings settings{"http://127.0.0.1:9/prices.json", std::chrono::milliseconds(1000)};
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto timed = [&] {
        const auto t0 = Clock::now();
        const auto s = brind::bridge::scan_cli_usage_logs(30, 0, now, settings);
        std::uint64_t tokens = 0;
        for (const auto& m : s.models) tokens += m.tokens.input + m.tokens.output;
        return std::pair{std::chrono::duration<double>(Clock::now() - t0).count(), tokens};
    };
    const auto [cold, tokens] = timed();
    const auto [warm, again] = timed();
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("cold=%.3f warm=%.3f tokens=%llu same=%d peak_kib=%ld\n", cold, warm,
                static_cast<unsigned long long>(tokens), tokens == again ? 1 : 0, ru.ru_maxrss);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "generate" && argc == 5) return generate(argv[2], std::stoul(argv[3]), std::stoul(argv[4]));
    if (mode == "scan" && argc == 3) return scan(argv[2]);
    std::fprintf(stderr, "usage: bench_cli_usage generate HOME FILES MEGABYTES | scan HOME\n");
    return 2;
}
