// Cost of turning a large tool result into its outcome (the compact text for the model and
// the readable copy of at most 4,000 characters, which walks the shrink ladder), and of one
// uncontended lease take and release on a shared slot.

#include "tools/dispatch/leases.hpp"
#include "tools/call/result_texts.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// A read_file result of about 200 KB: one long text of lines with some non-ASCII letters,
// beside a few short members.
nlohmann::json large_read_result() {
    std::string content;
    for (int line = 0; content.size() < 200 * 1024; ++line)
        content += "line " + std::to_string(line) + ": caf\xC3\xA9 and \xE6\x97\xA5\xE6\x9C\xAC text, and so on\n";
    return {{"ok", true}, {"path", "/work/project/src/big.txt"}, {"content", content}, {"totalLines", 4000}};
}

// A listing of 3,000 short entries: no shrink step helps, so the copy is cut.
nlohmann::json long_listing() {
    nlohmann::json entries = nlohmann::json::array();
    for (int i = 0; i < 3000; ++i) entries.push_back({{"name", "file" + std::to_string(i) + ".txt"}, {"size", i}});
    return {{"ok", true}, {"entries", entries}};
}

void BM_OutcomeOfLargeText(benchmark::State& state) {
    const nlohmann::json result = large_read_result();
    for (auto _ : state) benchmark::DoNotOptimize(brind::tools::success_outcome("read_file", result));
}
BENCHMARK(BM_OutcomeOfLargeText)->Unit(benchmark::kMillisecond);

void BM_OutcomeOfLongListing(benchmark::State& state) {
    const nlohmann::json result = long_listing();
    for (auto _ : state) benchmark::DoNotOptimize(brind::tools::success_outcome("list_dir", result));
}
BENCHMARK(BM_OutcomeOfLongListing)->Unit(benchmark::kMillisecond);

void BM_LeaseTakeAndRelease(benchmark::State& state) {
    brind::tools::LeaseTable table;
    const std::string session = "chat-a";
    for (auto _ : state) {
        auto lease = table.acquire(brind::tools::SharedSlot::desktop, session, nullptr);
        benchmark::DoNotOptimize(lease);
    }
}
BENCHMARK(BM_LeaseTakeAndRelease);

}  // namespace

BENCHMARK_MAIN();
