// Frames of the Chrome link through a Unix socket pair: a writer thread puts encoded frames
// on one end, read_frame takes them off the other. Screenshots travel as frames of several MB,
// so the sizes run from a small answer to a large picture.
#include "chrome/frames.hpp"

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

void BM_FrameRoundTrip(benchmark::State& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    const std::string frame = brind::chrome::encode_frame(std::string(static_cast<std::size_t>(state.range(0)), 'a'));
    const auto iterations = state.max_iterations;
    std::thread writer([&] {
        for (benchmark::IterationCount i = 0; i < iterations; ++i)
            if (!brind::chrome::write_frame_bytes(fds[1], frame)) return;
    });
    for (auto _ : state) {
        auto read = brind::chrome::read_frame(fds[0], brind::chrome::k_max_frame_bytes);
        benchmark::DoNotOptimize(read);
    }
    writer.join();
    ::close(fds[0]);
    ::close(fds[1]);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_FrameRoundTrip)->Arg(200)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
