// A Claude Code transcript read the way a bridged session reads it: the capped line reader
// over the file, each line through ClaudeDriver::on_line, and each event written by the
// landed event writer. The transcript comes from bench/compare_driver_lines.sh, which runs
// jq -c . over the same lines beside it. codex_lines reads a Codex app-server transcript the
// same way through CodexDriver::on_line, pi_lines a pi RPC transcript through PiDriver, and
// acp_lines an ACP agent's through AcpDriver.
//
//   bench_driver_lines --transcript FILE --benchmark_filter=claude_lines|codex_lines|pi_lines
//   bench_driver_lines --acp-transcript FILE --benchmark_filter=acp_lines
//
// Reports lines and events per second, and the peak resident size.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "agent/events/agent_event.hpp"
#include "bridge/acp/acp_driver.hpp"
#include "bridge/claude/claude_driver.hpp"
#include "bridge/codex/codex_driver.hpp"
#include "bridge/pi/pi_driver.hpp"
#include "platform/process.hpp"
#include "platform/process_lines.hpp"

namespace {

std::string g_transcript;
// An ACP agent's transcript (session/update chunks, tool calls, a 10 MiB line), given with
// --acp-transcript FILE; acp_lines is skipped without one.
std::string g_acp_transcript;

using DriverMaker = std::function<std::unique_ptr<brind::bridge::ProtocolDriver>()>;

// Reads `path` line by line through the driver that `ready` makes, and writes each event as the
// session's writer does. With `next_turn`, each turn's end starts the next turn, so every
// repetition of recorded turns is read as the lines of a running turn.
void read_transcript(benchmark::State& state, const std::string& path, const DriverMaker& ready, bool next_turn) {
    std::uint64_t lines = 0, events = 0, bytes = 0;
    // What the process holds before the first line: the peak less this is what reading took.
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    for (auto _ : state) {
        // The recordings answer the ids of a fresh process.
        brind::bridge::bridge_id_counter().reset_for_tests();
        const auto driver = ready();
        brind::process::LineReader reader(brind::process::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
        std::string written;
        for (;;) {
            brind::process::LineRead line = reader.read_line_capped(brind::process::k_json_line_cap);
            if (!line.is_line()) break;
            ++lines;
            bool turn_done = false;  // or the session just opened: a turn starts
            for (const auto& out : driver->on_line(line.text)) {
                if (const auto* event = std::get_if<brind::agent::AgentEvent>(&out)) {
                    written.clear();
                    brind::agent::append_json_text(written, *event);
                    bytes += written.size();
                    ++events;
                } else if (const auto* send = std::get_if<brind::bridge::Send>(&out)) {
                    bytes += send->message.dump().size();
                }
                turn_done = turn_done || std::holds_alternative<brind::bridge::TurnDone>(out) ||
                            std::holds_alternative<brind::bridge::Acknowledged>(out);
            }
            if (next_turn && turn_done) driver->prompt("next", {});
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["lines_per_second"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
    state.counters["events_per_second"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["start_rss_mib"] = static_cast<double>(before.ru_maxrss) / 1024.0;
}

// A driver opened as a session opens it.
DriverMaker opened(DriverMaker make) {
    return [make = std::move(make)] {
        auto driver = make();
        driver->open("/w", std::nullopt, brind::bridge::Mode::ask, {});
        return driver;
    };
}

void claude_lines(benchmark::State& state) {
    read_transcript(state, g_transcript, [] { return std::make_unique<brind::bridge::ClaudeDriver>("bench-chat", true); },
                    false);
}
BENCHMARK(claude_lines)->Unit(benchmark::kMillisecond)->Iterations(1);

void codex_lines(benchmark::State& state) {
    read_transcript(state, g_transcript, opened([] {
        return std::make_unique<brind::bridge::CodexDriver>("bench-chat", std::vector<std::string>{"app-server"});
    }), true);
}
BENCHMARK(codex_lines)->Unit(benchmark::kMillisecond)->Iterations(1);

// pi in its RPC mode, the same way through PiDriver::on_line.
void pi_lines(benchmark::State& state) {
    read_transcript(state, g_transcript, opened([] {
        return std::make_unique<brind::bridge::PiDriver>(std::vector<std::string>{"--mode", "rpc"}, "bench-chat");
    }), true);
}
BENCHMARK(pi_lines)->Unit(benchmark::kMillisecond)->Iterations(1);

// The ACP session is opened and one prompt sent; the transcript is that turn's updates.
void acp_lines(benchmark::State& state) {
    if (g_acp_transcript.empty()) {
        state.SkipWithError("no --acp-transcript");
        return;
    }
    read_transcript(state, g_acp_transcript, [] {
        auto driver = std::make_unique<brind::bridge::AcpDriver>("bench-chat", std::vector<std::string>{"acp"}, "Agent");
        driver->open("/work", std::nullopt, brind::bridge::Mode::ask, {});
        driver->on_line(R"({"jsonrpc":"2.0","id":1,"result":{}})");
        driver->on_line(R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"bench-session"}})");
        driver->prompt("go", {});
        return std::unique_ptr<brind::bridge::ProtocolDriver>(std::move(driver));
    }, false);
}
BENCHMARK(acp_lines)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--transcript") == 0) {
            g_transcript = argv[i + 1];
            for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
            argc -= 2;
            break;
        }
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--acp-transcript") == 0) {
            g_acp_transcript = argv[i + 1];
            for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
            argc -= 2;
            break;
        }
    if (g_transcript.empty() && g_acp_transcript.empty()) {
        std::fprintf(stderr, "usage: bench_driver_lines --transcript FILE | --acp-transcript FILE [benchmark flags]\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
