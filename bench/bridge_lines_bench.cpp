// The capped line reader that every agent program's output goes through, over a pipe fed by a
// writer thread, beside the C library's getline on a FILE* over the same kind of pipe:
// 1,000,000 lines of 200 bytes, and 100 lines of 4 MiB. Each benchmark reports lines per
// second; the run ends with the ratio of the two times for each shape (the reader aims at
// no more than 1.3 times getline's) and the peak resident size, which the cap bounds.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "platform/process_lines.hpp"

namespace {

namespace proc = brind::process;

struct Shape {
    std::size_t lines;
    std::size_t bytes;  // per line, the line feed included
};
constexpr Shape k_short{1'000'000, 200};
constexpr Shape k_long{100, 4u << 20};

std::map<std::string, double> g_seconds;  // benchmark name -> seconds per iteration

// A pipe whose write end a thread fills with `shape` and closes; the read end is returned.
int feed(const Shape& shape, std::thread& writer) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    writer = std::thread([w = fds[1], shape] {
        std::string line(shape.bytes - 1, 'x');
        line += '\n';
        // Whole lines per write where they fit, so the writer is never the slow side.
        const std::size_t per_write = std::max<std::size_t>(1, (256u << 10) / shape.bytes);
        std::string batch;
        for (std::size_t i = 0; i < per_write; ++i) batch += line;
        for (std::size_t sent = 0; sent < shape.lines; sent += per_write) {
            const std::size_t n = std::min(per_write, shape.lines - sent);
            std::string_view left(batch.data(), n * shape.bytes);
            while (!left.empty()) {
                ssize_t wrote = ::write(w, left.data(), left.size());
                if (wrote <= 0) std::abort();
                left.remove_prefix(static_cast<std::size_t>(wrote));
            }
        }
        ::close(w);
    });
    return fds[0];
}

void run_reader(benchmark::State& state, const Shape& shape) {
    for (auto _ : state) {
        std::thread writer;
        proc::LineReader reader(proc::UniqueFd(feed(shape, writer)));
        std::size_t lines = 0, bytes = 0;
        for (;;) {
            auto line = reader.read_line_capped(proc::k_json_line_cap);
            if (!line.is_line()) break;
            ++lines;
            bytes += line.text.size();
        }
        writer.join();
        if (lines != shape.lines) state.SkipWithError("lines were lost");
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(shape.lines * state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

void run_getline(benchmark::State& state, const Shape& shape) {
    for (auto _ : state) {
        std::thread writer;
        FILE* in = fdopen(feed(shape, writer), "r");
        char* buffer = nullptr;
        std::size_t capacity = 0;
        std::size_t lines = 0, bytes = 0;
        ssize_t n;
        while ((n = getline(&buffer, &capacity, in)) > 0) {
            // The same result as the reader's: an owned text without its line feed.
            std::string text(buffer, static_cast<std::size_t>(n) - (buffer[n - 1] == '\n'));
            ++lines;
            bytes += text.size();
        }
        std::free(buffer);
        std::fclose(in);
        writer.join();
        if (lines != shape.lines) state.SkipWithError("lines were lost");
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(shape.lines * state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration)
                g_seconds[run.benchmark_name()] = run.GetAdjustedRealTime() / 1e3;  // ms per iteration
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK_CAPTURE(run_reader, short_lines, k_short)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(run_getline, short_lines, k_short)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(run_reader, long_lines, k_long)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(run_getline, long_lines, k_long)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* shape : {"short_lines", "long_lines"}) {
        const double ours = g_seconds[std::string("run_reader/") + shape + "/real_time"];
        const double theirs = g_seconds[std::string("run_getline/") + shape + "/real_time"];
        if (ours > 0 && theirs > 0)
            std::printf("%s: read_line_capped takes %.2f times getline's time (target: at most 1.30)\n", shape,
                        ours / theirs);
    }
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident size: %ld MiB\n", usage.ru_maxrss / 1024);
    benchmark::Shutdown();
    return 0;
}
