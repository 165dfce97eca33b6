// The sign-in flows' output path: a terminal flow whose program floods its terminal with
// 4 MB, measured from the start to the one end event (every read decoded, kept in the tail
// and sent as an event); a background logout writing 10 MB, of which each stream keeps its
// end; and the cleaning of a full 16 KiB tail of coloured lines into the end message.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/accounts/auth_children.hpp"
#include "bridge/accounts/auth_flows.hpp"

namespace {

namespace sb = brind::bridge;

void BM_TerminalFlowFlood(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::size_t seen = 0;
        sb::BridgeEventPost post = [&](const std::string& name, const nlohmann::json& payload) {
            std::lock_guard lock(mutex);
            if (name == sb::k_auth_data_event) seen += payload["data"].get_ref<const std::string&>().size();
            else done = true;
            ended.notify_all();
        };
        brind::pty::Command command;
        command.program = "/bin/sh";
        command.args = {"-c", "yes 'a line of sign-in output, with some colour [0m' | head -c 4000000"};
        auto flow = sb::start_terminal_sign_in_flow(post, "bench", command, 120, 40);
        if (!flow) {
            state.SkipWithError(flow.error().long_form().c_str());
            return;
        }
        std::unique_lock lock(mutex);
        ended.wait(lock, [&] { return done; });
        bytes += seen;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_TerminalFlowFlood)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SignOutFlood(benchmark::State& state) {
    sb::InstanceLaunch launch;
    launch.program = "/bin/sh";
    launch.leading_args = {"-c", "yes 'a line of logout output' | head -c 10000000; echo done", "sh"};
    for (auto _ : state) benchmark::DoNotOptimize(sb::run_sign_out_command(launch, std::nullopt, "", {}));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 10'000'000);
}
BENCHMARK(BM_SignOutFlood)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CleanTail(benchmark::State& state) {
    std::string tail;
    for (int i = 0; tail.size() < sb::k_auth_tail_bytes; ++i)
        tail += "\x1b[32mstep " + std::to_string(i) + "\x1b[0m working\r   \r\n";
    for (auto _ : state) benchmark::DoNotOptimize(sb::clean_tail_lines(tail, sb::k_auth_end_lines));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tail.size()));
}
BENCHMARK(BM_CleanTail);

}  // namespace

BENCHMARK_MAIN();
