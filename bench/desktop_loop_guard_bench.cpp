// The loop guards' cost on every desktop action: the action key of a full twelve-action
// sequence, its snapped twin, and one sighting noted against a table that already holds the
// sightings of a long task.
#include "desktop/dispatch/repeat_keys.hpp"

#include <benchmark/benchmark.h>

namespace {

nlohmann::json twelve_step_sequence() {
    nlohmann::json steps = nlohmann::json::array();
    for (int i = 0; i < 12; ++i) {
        steps.push_back({{"action", "drag"}, {"fromX", 100 + i}, {"fromY", 200}, {"toX", 300.5}, {"toY", 400}});
        steps.push_back({{"action", "wait"}, {"ms", 100}});
    }
    return {{"steps", steps}, {"window", "Paint"}, {"screenshot", true}};
}

void BM_SequenceKeys(benchmark::State& state) {
    const nlohmann::json args = twelve_step_sequence();
    for (auto _ : state) {
        auto exact = brind::desktop::repeat_action_key("desktop_sequence", args);
        nlohmann::json snapped = args;
        brind::desktop::snap_action_coordinates(snapped);
        auto coarse = brind::desktop::repeat_action_key("desktop_sequence", snapped);
        benchmark::DoNotOptimize(exact);
        benchmark::DoNotOptimize(coarse);
    }
}
BENCHMARK(BM_SequenceKeys);

void BM_NoteRepeatInALongTask(benchmark::State& state) {
    brind::desktop::RepeatTable table;
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    const std::string key = *brind::desktop::repeat_action_key("desktop_click", {{"x", 100}, {"y", 200}});
    for (std::int64_t i = 0; i < state.range(0); ++i)
        (void)brind::desktop::note_repeat(table, 1, key + std::to_string(i % 50), start + std::chrono::milliseconds(i),
                                          std::chrono::seconds(600), 3);
    std::int64_t n = state.range(0);
    for (auto _ : state) {
        const bool fired = brind::desktop::note_repeat(table, 1, key, start + std::chrono::milliseconds(n), std::chrono::seconds(600), 3);
        benchmark::DoNotOptimize(fired);
        if (table.sightings.size() > std::size_t(state.range(0))) table.sightings.erase(table.sightings.begin());
        ++n;
    }
}
BENCHMARK(BM_NoteRepeatInALongTask)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
