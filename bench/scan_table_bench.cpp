// The window-scan table that every accessibility request passes twice (its claim and its
// release): one claim and release per iteration, on one window or on a window per thread, with
// the threads contending for the table's one lock.
//
//   claim_release/threads:N          N threads, one window each
//   claim_release_shared/threads:N   N threads on the same window
//
// Figures only; nothing is asserted.

#include "a11y/scan_table.hpp"

#include <benchmark/benchmark.h>

namespace {

void claim_release(benchmark::State& state, bool shared) {
    const brind::a11y::DesktopFacts facts;  // no process facts: the claim never asks X11
    const std::uint64_t window = shared ? 1 : 1000 + static_cast<std::uint64_t>(state.thread_index());
    for (auto _ : state) {
        auto claim = brind::a11y::claim_window_scan(window, facts);
        benchmark::DoNotOptimize(claim);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_claim_release(benchmark::State& state) { claim_release(state, false); }
void BM_claim_release_shared(benchmark::State& state) { claim_release(state, true); }

BENCHMARK(BM_claim_release)->Name("claim_release")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_claim_release_shared)->Name("claim_release_shared")->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
