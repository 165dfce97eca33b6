// The engine's event reader, over a pipe fed by a writer thread: 200,000 "text_delta" events
// in the shape the engine prints them (one per streamed piece of text, the common case of a
// delegated run), read into JSON values and taken off the channel as the run does. Reports
// events per second; the run's poll of 50 ms should never be the reader's bottleneck.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "engine/engine_runner.hpp"

namespace {

constexpr std::size_t k_events = 200'000;

int feed(std::thread& writer) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    writer = std::thread([w = fds[1]] {
        const std::string line =
            R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":"some words "}})"
            "\n";
        std::string batch;
        for (int i = 0; i < 1000; ++i) batch += line;
        for (std::size_t sent = 0; sent < k_events; sent += 1000) {
            std::string_view left(batch);
            while (!left.empty()) {
                const ssize_t wrote = ::write(w, left.data(), left.size());
                if (wrote <= 0) std::abort();
                left.remove_prefix(static_cast<std::size_t>(wrote));
            }
        }
        ::close(w);
    });
    return fds[0];
}

void BM_EngineEvents(benchmark::State& state) {
    for (auto _ : state) {
        std::thread writer;
        auto [values, values_rx] = brind::runtime::make_channel<nlohmann::json>();
        auto [done, done_rx] = brind::runtime::make_channel<brind::engine::Done>();
        std::thread reader([fd = feed(writer), values = std::move(values), done = std::move(done)]() mutable {
            brind::engine::pump_stdout_json_lines(brind::process::UniqueFd(fd), std::move(values), std::move(done));
        });
        std::size_t taken = 0;
        while (auto v = values_rx.recv()) ++taken;
        reader.join();
        writer.join();
        if (taken != k_events) state.SkipWithError("events were lost");
    }
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(k_events * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EngineEvents)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
