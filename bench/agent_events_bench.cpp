// Agent events on their way to the page: the emitter alone, then through the emitter, the
// chunk sender and the real shell into the real page in a web view (run under xvfb-run).
//
//   emitter/*      emits per second into a sink that only counts
//   page/notices   non-chunk events per second until the page has heard them all
//   page/chunks    chunks of two alternating chats (so none join) until the page has them all
//   page/latency   one chat streaming 1,000 chunks a second; the time from emit to the
//                  page's listener per chunk, median and 99th percentile (the page's clock is
//                  Date.now(), so figures are whole milliseconds at best)
//
// Figures only; nothing is asserted.

#include "agent/events/event_emitter.hpp"
#include "agent/page_harness.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace brind;
using namespace brind::agent;
using E = AgentEvent;
using nlohmann::json;

namespace {

brind::testing::PageHarness* g_page = nullptr;

AgentEvent chunk(const char* session, std::string text) {
    return {.session_id = session, .body = E::AssistantChunk{std::move(text), std::nullopt}};
}

// --- the emitter alone ------------------------------------------------------------------

void emitter_chunks_joined(benchmark::State& state) {
    std::atomic<std::size_t> sent{0};
    EventEmitter emitter([&](const std::string&, const std::string& p) { sent += p.size(); });
    for (auto _ : state) emitter.emit(chunk("s1", "tok "));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(emitter_chunks_joined)->Name("emitter/chunks_joined");

void emitter_notices(benchmark::State& state) {
    std::size_t sent = 0;
    EventEmitter emitter([&](const std::string&, const std::string& p) { sent += p.size(); });
    const AgentEvent call{.session_id = "s1",
                          .body = E::ToolCall{"call_1", "read_file", json{{"path", "src/main.cpp"}, {"limit", 200}}, 0,
                                              std::nullopt}};
    for (auto _ : state) emitter.emit(call);
    benchmark::DoNotOptimize(sent);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(emitter_notices)->Name("emitter/tool_calls");

// --- into the page ----------------------------------------------------------------------

constexpr const char* k_listen = R"(
    window.__n = 0; window.__chars = 0; window.__pieces = 0; window.__log = [];
    window.__brind.listen('agent-event', (e) => {
        window.__n += 1;
        if (e.payload.text !== undefined) {
            window.__chars += e.payload.text.length;
            if (window.__logging) {
                window.__log.push([Date.now(), e.payload.text]);
                window.__pieces += e.payload.text.split(';').length - 1;
            }
        }
    });
    return null;)";

json page(const std::string& body) {
    auto r = g_page->js("main", body);
    return r ? *r : json();
}

void reset_page(bool logging) {
    page(std::string("window.__n = 0; window.__chars = 0; window.__pieces = 0; window.__log = []; window.__logging = ") +
         (logging ? "true" : "false") + "; return null;");
}

bool wait_page(const char* counter, long target) {
    return brind::testing::PageHarness::wait_until(
        [&] { return page(std::string("return window.") + counter + ";") == json(target); });
}

void page_notices(benchmark::State& state) {
    const long n = state.range(0);
    EventEmitter emitter(main_window_sink(*g_page->app));
    for (auto _ : state) {
        state.PauseTiming();
        reset_page(false);
        state.ResumeTiming();
        for (long i = 0; i < n; ++i) emitter.emit({.session_id = "s1", .body = E::Notice{"step " + std::to_string(i)}});
        if (!wait_page("__n", n)) state.SkipWithError("the page did not hear every event");
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void page_chunks(benchmark::State& state) {
    const long n = state.range(0);
    EventEmitter emitter(main_window_sink(*g_page->app));
    for (auto _ : state) {
        state.PauseTiming();
        reset_page(false);
        state.ResumeTiming();
        for (long i = 0; i < n; ++i) emitter.emit(chunk(i % 2 ? "s2" : "s1", "x"));
        if (!wait_page("__chars", n)) state.SkipWithError("the page did not get every chunk");
    }
    state.counters["page_events"] = page("return window.__n;").get<double>();
    state.SetItemsProcessed(state.iterations() * n);
}

void page_latency(benchmark::State& state) {
    const long n = state.range(0);
    constexpr auto k_gap = std::chrono::microseconds(1000);  // 1,000 chunks a second
    std::vector<double> latencies;
    double events = 0;
    for (auto _ : state) {
        reset_page(true);
        EventEmitter emitter(main_window_sink(*g_page->app));
        auto next = std::chrono::steady_clock::now();
        for (long i = 0; i < n; ++i) {
            std::this_thread::sleep_until(next);
            next += k_gap;
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
            emitter.emit(chunk("s1", std::to_string(us) + ";"));
        }
        // Every piece is "<emit µs>;": wait until the page has counted them all.
        if (!wait_page("__pieces", n)) state.SkipWithError("the page did not get every chunk");
        json log = page("return window.__log;");
        events += static_cast<double>(log.size());
        for (const auto& entry : log) {
            const double at_ms = entry[0].get<double>();
            const std::string text = entry[1];
            std::size_t from = 0;
            for (std::size_t semi; (semi = text.find(';', from)) != std::string::npos; from = semi + 1)
                latencies.push_back(at_ms - std::stod(text.substr(from, semi - from)) / 1000.0);
        }
    }
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) {
        if (latencies.empty()) return 0.0;
        return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(p * latencies.size()))];
    };
    state.counters["median_ms"] = pct(0.5);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["max_ms"] = latencies.empty() ? 0.0 : latencies.back();
    state.counters["page_events"] = events / static_cast<double>(state.iterations());
    state.counters["chunks"] = static_cast<double>(latencies.size()) / static_cast<double>(state.iterations());
}

void register_page_benchmarks() {
    benchmark::RegisterBenchmark("page/notices", page_notices)->Arg(2000)->Iterations(5)->UseRealTime()->Unit(
        benchmark::kMillisecond);
    benchmark::RegisterBenchmark("page/chunks", page_chunks)->Arg(20000)->Iterations(5)->UseRealTime()->Unit(
        benchmark::kMillisecond);
    benchmark::RegisterBenchmark("page/latency", page_latency)->Arg(3000)->Iterations(3)->UseRealTime()->Unit(
        benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!brind::testing::PageHarness::have_display()) {
        std::fprintf(stderr, "no display: the page benchmarks are left out (run under xvfb-run)\n");
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    }
    register_page_benchmarks();
    brind::testing::PageHarness harness;
    std::string why;
    const bool ran = harness.run(
        [&] {
            if (!harness.page_ready("main")) {
                std::fprintf(stderr, "the page did not load\n");
                return;
            }
            if (auto r = harness.js("main", k_listen); !r) {
                std::fprintf(stderr, "the page's listener could not be set: %s\n", r.error().message().c_str());
                return;
            }
            g_page = &harness;
            benchmark::RunSpecifiedBenchmarks();
            g_page = nullptr;
        },
        &why);
    benchmark::Shutdown();
    if (!ran) std::fprintf(stderr, "%s\n", why.c_str());
    return ran ? 0 : 1;
}
