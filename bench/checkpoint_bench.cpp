// The cost of one recording in a run's undo record, at the start of a run and after 2,000
// earlier changes: each write_file records the file's earlier state and then what it wrote.
// The two should cost about the same.
//
//   bench_checkpoint    (Google Benchmark flags are passed on)

#include "threads/run_checkpoint.hpp"

#include "platform/files.hpp"

#include <benchmark/benchmark.h>

#include "fixtures/temp_dir.hpp"

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace brind;

namespace {

// One write_file's recordings, for a file of 2 KB that already exists.
void record_one(const fs::path& dir, const fs::path& file) {
    const fs::path one[] = {file};
    (void)threads::checkpoint_before_change(dir, "bench", one);
    threads::checkpoint_record_written(dir, "bench", file);
}

void BM_RecordAfterEarlierChanges(benchmark::State& state) {
    brind::testing::TempDir s("brind-bench-checkpoint");
    const fs::path dir = s.path() / "checkpoints";
    const std::string bytes(2048, 'x');
    const auto earlier = static_cast<int>(state.range(0));
    for (int i = 0; i < earlier; ++i) {
        const fs::path f = s.path() / ("old" + std::to_string(i));
        (void)files::write_file_plain(f, bytes);
        record_one(dir, f);
    }
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path f = s.path() / ("new" + std::to_string(n++));
        (void)files::write_file_plain(f, bytes);
        state.ResumeTiming();
        record_one(dir, f);
    }
}
BENCHMARK(BM_RecordAfterEarlierChanges)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
