// The stream choice that every pointer motion on Wayland makes twice (before and inside the
// portal call): a point inside the first stream, inside the last, near one and far from all,
// over 1 to 16 screens side by side.
//
//   stream_choice/inside_first/N   stream_choice/inside_last/N
//   stream_choice/near/N           stream_choice/far/N
//
// Figures only; nothing is asserted.

#include "portal/portal_state.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

std::vector<brind::portal::StreamRect> sc_screens(int n) {
    std::vector<brind::portal::StreamRect> out;
    for (int i = 0; i < n; ++i) out.push_back({static_cast<std::uint32_t>(40 + i), i * 1920, 0, 1920, 1080});
    return out;
}

void sc_choose(benchmark::State& state, double (*x_of)(int), double y) {
    const int n = static_cast<int>(state.range(0));
    const auto screens = sc_screens(n);
    const double x = x_of(n);
    for (auto _ : state) {
        auto point = brind::portal::map_point_to_stream(screens, x, y);
        benchmark::DoNotOptimize(point);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_inside_first(benchmark::State& s) { sc_choose(s, [](int) { return 10.5; }, 10); }
void BM_inside_last(benchmark::State& s) { sc_choose(s, [](int n) { return n * 1920.0 - 10; }, 10); }
void BM_near(benchmark::State& s) { sc_choose(s, [](int) { return 100.0; }, 1100); }
void BM_far(benchmark::State& s) { sc_choose(s, [](int) { return 100.0; }, 5000); }

BENCHMARK(BM_inside_first)->Name("stream_choice/inside_first")->RangeMultiplier(4)->Range(1, 16);
BENCHMARK(BM_inside_last)->Name("stream_choice/inside_last")->RangeMultiplier(4)->Range(1, 16);
BENCHMARK(BM_near)->Name("stream_choice/near")->RangeMultiplier(4)->Range(1, 16);
BENCHMARK(BM_far)->Name("stream_choice/far")->RangeMultiplier(4)->Range(1, 16);

}  // namespace

BENCHMARK_MAIN();
