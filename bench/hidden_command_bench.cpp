// A command printing 1 GB in short lines, run through run_hidden_command with a line sink
// (what a foreground run_command does while the console shows its output), beside the same
// command piped by bash into `cat >/dev/null`, in one run. Reported per case: wall time
// (the benchmark's own), and as counters the peak resident size of this process before and
// after (rss_growth_kib) and of the largest child (child_peak_kib), and the processor time an
// iteration took in this process (self_cpu_ms: the readers) and in the children
// (child_cpu_ms: the shells, the command and cat), which tells a slower reader from a busier
// machine when the wall times are noisy.

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/process.hpp"
#include "tools/programs/hidden_command.hpp"
#include "tools/programs/output_capture.hpp"

namespace {

using namespace std::chrono_literals;

// BENCH_BYTES makes the output smaller, for a run under callgrind.
const std::uint64_t k_bytes = [] {
    const char* set = std::getenv("BENCH_BYTES");
    return set ? std::strtoull(set, nullptr, 10) : 1'000'000'000ull;
}();
const std::string k_command =
    "yes 'a short line of build output, as a compiler prints it' | head -c " + std::to_string(k_bytes);

long peak_rss_kib(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return usage.ru_maxrss;
}

double cpu_ms(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// What the case's process is at before its loop.
struct Before {
    long self_rss = peak_rss_kib(RUSAGE_SELF);
    double self_cpu = cpu_ms(RUSAGE_SELF);
    double child_cpu = cpu_ms(RUSAGE_CHILDREN);
};

void report(benchmark::State& state, const Before& before) {
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["rss_growth_kib"] = static_cast<double>(peak_rss_kib(RUSAGE_SELF) - before.self_rss);
    state.counters["child_peak_kib"] = static_cast<double>(peak_rss_kib(RUSAGE_CHILDREN));
    state.counters["self_cpu_ms"] = (cpu_ms(RUSAGE_SELF) - before.self_cpu) / iterations;
    state.counters["child_cpu_ms"] = (cpu_ms(RUSAGE_CHILDREN) - before.child_cpu) / iterations;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(k_bytes));
}

void BM_HiddenCommandWithLineSink(benchmark::State& state) {
    auto lines = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto sink = std::make_shared<const brind::tools::OutputSink>(
        [lines](std::string_view, std::string_view) { lines->fetch_add(1, std::memory_order_relaxed); });
    const auto stop = brind::runtime::make_cancel_token();
    const Before before;
    for (auto _ : state) {
        auto got = brind::tools::run_hidden_command(std::filesystem::temp_directory_path(), sink, stop, k_command, 3600s);
        if (!got || got->exit_code != 0) state.SkipWithError("the command failed");
    }
    state.counters["lines"] = static_cast<double>(lines->load());
    report(state, before);
}
BENCHMARK(BM_HiddenCommandWithLineSink)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The readers alone: the same command under plain sh instead of the login shell, whose
// start-up files (a version manager's rehash, say) can take longer than the output.
void BM_CaptureWithLineSink(benchmark::State& state) {
    auto lines = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto sink = std::make_shared<const brind::tools::OutputSink>(
        [lines](std::string_view, std::string_view) { lines->fetch_add(1, std::memory_order_relaxed); });
    const Before before;
    for (auto _ : state) {
        brind::process::SpawnOptions options;
        options.argv = {"sh", "-c", k_command};
        options.in = brind::process::SpawnOptions::Stdio::null;
        options.out = options.err = brind::process::SpawnOptions::Stdio::pipe;
        auto child = brind::process::spawn(std::move(options));
        if (!child) {
            state.SkipWithError("the command did not start");
            break;
        }
        auto capture = brind::tools::OutputCapture::start(**child, sink);
        if (!capture || !(*child)->wait() || !capture->wait_finished(3600s)) state.SkipWithError("the capture failed");
    }
    state.counters["lines"] = static_cast<double>(lines->load());
    report(state, before);
}
BENCHMARK(BM_CaptureWithLineSink)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BashPipeIntoCat(benchmark::State& state) {
    const Before before;
    for (auto _ : state) {
        brind::process::SpawnOptions options;
        options.argv = {"bash", "-c", k_command + " | cat >/dev/null"};
        auto got = brind::process::run(std::move(options), std::nullopt, nullptr);
        if (!got || !got->status.success()) state.SkipWithError("the command failed");
    }
    report(state, before);
}
BENCHMARK(BM_BashPipeIntoCat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
