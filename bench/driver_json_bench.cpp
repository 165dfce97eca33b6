// The protocol drivers' JSON reading kit over 100,000 event lines (the child's lines of the
// rig's sample transcript, repeated), beside a plain nlohmann::json::parse of the same lines.
// The kit parses each line once, strictly and after its UTF-8 check, then reads the members a
// driver reads; the plain parse only parses. Each benchmark reports lines per second, and the
// run ends with the ratio of the two times (the kit aims at no more than 1.2 times the plain
// parse's).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/base/driver_json.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace {

namespace bridge = brind::bridge;

constexpr std::size_t k_lines = 100'000;
std::map<std::string, double> g_seconds;  // benchmark name -> seconds per iteration

const std::vector<std::string>& event_lines() {
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> recorded;
        auto text = brind::files::read_file(BRIND_SOURCE_DIR "/tests/bridge/fixtures/transcripts/sample_turn.jsonl");
        if (!text) std::abort();
        for (std::string_view step : brind::text::split(*text, "\n")) {
            if (step.empty()) continue;
            const auto value = nlohmann::json::parse(step);
            if (value.contains("child")) recorded.push_back(value["child"].get<std::string>());
        }
        std::vector<std::string> out;
        out.reserve(k_lines);
        while (out.size() < k_lines) out.push_back(recorded[out.size() % recorded.size()]);
        return out;
    }();
    return lines;
}

void kit_parse_and_read(benchmark::State& state) {
    const auto& lines = event_lines();
    for (auto _ : state) {
        std::size_t seen = 0;
        for (const auto& line : lines) {
            const auto message = bridge::parse_driver_line(line);
            if (!message) continue;
            seen += bridge::string_or(bridge::find_member(*message, "method")).size();
            seen += bridge::string_or(bridge::find_member(*message, "id")).size();
            seen += bridge::string_or(bridge::find_path(*message, "params.text")).size();
            seen += bridge::count_or(bridge::find_path(*message, "params.usage.input"), 0);
        }
        benchmark::DoNotOptimize(seen);
    }
    state.counters["lines/s"] =
        benchmark::Counter(static_cast<double>(lines.size() * state.iterations()), benchmark::Counter::kIsRate);
}

void plain_parse(benchmark::State& state) {
    const auto& lines = event_lines();
    for (auto _ : state) {
        std::size_t seen = 0;
        for (const auto& line : lines) {
            const auto value = nlohmann::json::parse(line, nullptr, false);
            seen += value.is_discarded() ? 0 : value.size();
        }
        benchmark::DoNotOptimize(seen);
    }
    state.counters["lines/s"] =
        benchmark::Counter(static_cast<double>(lines.size() * state.iterations()), benchmark::Counter::kIsRate);
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration) g_seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(kit_parse_and_read)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(plain_parse)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = g_seconds["kit_parse_and_read/real_time"];
    const double theirs = g_seconds["plain_parse/real_time"];
    if (ours > 0 && theirs > 0)
        std::printf("the kit's parse and read takes %.2f times the plain parse's time (target: at most 1.20)\n",
                    ours / theirs);
    benchmark::Shutdown();
    return 0;
}
