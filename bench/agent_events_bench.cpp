// Agent events on their way to the page: the emitter alone, then through the emitter, the
// chunk sender and the real shell into the real page in a web view (run under xvfb-run).
//
//   emitter/*      emits per second into a sink that only counts
//   page/notices   non-chunk events per second until the page has heard them all
//   page/chunks    chunks of two alternating chats (so none join) until the page has them all
//   page/latency   one chat streaming 1,000 chunks a second; the time from emit to the
//                  page's listener per chunk, median and 99th percentile (the page's clock is
//                  Date.now(), so figures are whole milliseconds at best)
//   page/turn_chunks  as page/chunks, into the running turns of the page's two chats, until
//                  both replies hold every chunk
//   page/stream_5mb   one running turn streams a 5 MB Markdown reply in chunks of 3 to 20
//                  characters, paced at about 2 MB a second, then completes: done_s is the
//                  time from the first chunk to the turn reading as done, busy_after_done_ms
//                  how long the page's main thread stayed busy after that (the end of its
//                  last task longer than 50 ms), longest_task_ms the longest while streaming
//
// Figures only; nothing is asserted.

#include "agent/events/event_emitter.hpp"
#include "agent/page_harness.hpp"
#include "fixtures/long_markdown.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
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
        if (window.__want && window.__n >= window.__want[0]) window.__want.pop()();
        if (e.payload.text !== undefined) {
            window.__chars += e.payload.text.length;
            if (window.__logging) {
                window.__log.push([Date.now(), e.payload.text]);
                window.__pieces += e.payload.text.split(';').length - 1;
            }
        }
    });
    return null;)";

// Until the page has had a moment with nothing to do (and at most 5 s).
constexpr const char* k_settle = R"(
    await new Promise((r) => (typeof requestIdleCallback === "function" ? requestIdleCallback(r, { timeout: 5000 }) : setTimeout(r, 0)));
    return true;)";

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

// A promise kept when the page's listener has heard `target` events: the moment itself,
// without the rounds of asking the page a poll would add.
std::future<Result<json>> when_page_heard(long target) {
    auto promise = std::make_shared<std::promise<Result<json>>>();
    auto future = promise->get_future();
    g_page->app->call_async_script(
        "main",
        "return await new Promise((r) => { window.__want = [" + std::to_string(target) +
            ", () => { window.__want = null; r(window.__n); }]; if (window.__n >= window.__want[0]) window.__want.pop()(); });",
        [promise](Result<json> r) { promise->set_value(std::move(r)); });
    return future;
}

void page_notices(benchmark::State& state) {
    const long n = state.range(0);
    EventEmitter emitter(main_window_sink(*g_page->app));
    double emit_s = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reset_page(false);
        auto heard = when_page_heard(n);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < n; ++i) emitter.emit({.session_id = "s1", .body = E::Notice{"step " + std::to_string(i)}});
        emit_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (heard.wait_for(brind::testing::PageHarness::k_wait) != std::future_status::ready || !heard.get())
            state.SkipWithError("the page did not hear every event");
    }
    state.counters["emit_ms"] = emit_s * 1000 / static_cast<double>(state.iterations());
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

// --- into running turns -----------------------------------------------------------------

// Starts a turn in the chat of each side the way the page's own send does, without asking
// the back end (there is none here), and returns the chats' session ids.
std::vector<std::string> start_turns(const char* prompt) {
    brind::testing::PageHarness::wait_until([] {
        return page("const { sides } = await import('./chat/sessions.js'); return sides.has('chat') && sides.has('code');") ==
               json(true);
    });
    json ids = page(std::string(R"(
        const { sides } = await import('./chat/sessions.js');
        const { Turn } = await import('./chat/turn.js');
        window.__turns = [];
        for (const side of ['chat', 'code']) {
            const chat = sides.get(side).chat;
            if (chat.turn && !chat.turn.ended) chat.turn.end('cancelled', '');
            chat.log.textContent = '';
            const turn = new Turn(chat, )") + json(prompt).dump() + R"();
            chat.turn = turn;
            chat.log.appendChild(turn.element);
            chat.running = true;
            window.__turns.push(turn);
        }
        return window.__turns.map((t) => t.chat.id);)");
    std::vector<std::string> out;
    if (ids.is_array())
        for (const auto& id : ids) out.push_back(id.get<std::string>());
    return out;
}

// The turns are drawn in a shown window, as a user watches them (a hidden one gets no
// frames and lays its text out at no width); `ShownWindow` hides it again.
struct ShownWindow {
    ShownWindow() {
        g_page->app->window_show("main");
        brind::testing::PageHarness::wait_until([] { return page("return window.innerWidth > 0;") == json(true); });
    }
    ~ShownWindow() { g_page->app->window_hide("main"); }
};

// The number of chunk characters ("x") the running turns' replies hold, summed: a long reply
// is shown in several parts, which replyText() joins with a blank line.
constexpr const char* k_reply_chars =
    "return window.__turns.reduce((n, t) => n + (t.replyText().match(/x/g) || []).length, 0);";

void page_turn_chunks(benchmark::State& state) {
    const long n = state.range(0);
    ShownWindow shown;
    for (auto _ : state) {
        state.PauseTiming();
        const auto ids = start_turns("Count to a lot");
        if (ids.size() != 2) {
            state.SkipWithError("the page's chats could not start a turn");
            return;
        }
        EventEmitter emitter(main_window_sink(*g_page->app));
        state.ResumeTiming();
        for (long i = 0; i < n; ++i) emitter.emit(chunk(ids[i % 2].c_str(), "x"));
        if (!brind::testing::PageHarness::wait_until([&] { return page(k_reply_chars) == json(n); })) {
            state.SkipWithError("the turns did not get every chunk");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// The page's side of the 5 MB turn: when the turn reads as done, and a timer that notes
// every task of the main thread that held it for more than 50 ms.
constexpr const char* k_watch_turn = R"(
    const turn = window.__turns[0];
    const w = window.__watch = { firstAt: 0, doneAt: 0, lastLongEnd: 0, longest: 0, longestAfter: 0, stop: false };
    new MutationObserver(() => {
        if (!w.doneAt && turn.state.classList.contains('done')) w.doneAt = performance.now();
    }).observe(turn.state, { attributes: true, attributeFilter: ['class'] });
    window.__brind.listen('agent-event', () => { if (!w.firstAt) w.firstAt = performance.now(); });
    let last = performance.now();
    const tick = () => {
        const now = performance.now();
        const held = now - last - 10;
        last = now;
        if (held > 50) {
            w.lastLongEnd = now;
            if (w.doneAt) w.longestAfter = Math.max(w.longestAfter, held);
            else w.longest = Math.max(w.longest, held);
        }
        if (!w.stop) setTimeout(tick, 10);
    };
    setTimeout(tick, 10);
    return null;)";

void page_stream_5mb(benchmark::State& state) {
    const std::string reply = brind::testing::long_markdown(static_cast<std::size_t>(state.range(0)));
    constexpr double k_bytes_per_s = 2e6;
    double done_s = 0, busy_ms = 0, longest_ms = 0, longest_after_ms = 0;
    ShownWindow shown;
    for (auto _ : state) {
        const auto ids = start_turns("Write it all out");
        if (ids.empty()) {
            state.SkipWithError("the page's chats could not start a turn");
            return;
        }
        page(k_watch_turn);
        {
            EventEmitter emitter(main_window_sink(*g_page->app));
            const auto start = std::chrono::steady_clock::now();
            unsigned seed = 3;
            for (std::size_t at = 0; at < reply.size();) {
                seed = seed * 1103515245u + 12345u;
                const std::size_t len = std::min<std::size_t>(3 + (seed >> 16) % 18, reply.size() - at);
                emitter.emit(chunk(ids[0].c_str(), reply.substr(at, len)));
                at += len;
                if (at % 4096 < len)
                    std::this_thread::sleep_until(
                        start + std::chrono::microseconds(static_cast<long>(static_cast<double>(at) / k_bytes_per_s * 1e6)));
            }
            emitter.emit({.session_id = ids[0], .body = E::Completed{"", false}});
        }
        // Done, and no long task for a second since: the page is free again.
        const bool settled = brind::testing::PageHarness::wait_until([&] {
            return page("const w = window.__watch; return w.doneAt > 0 && "
                        "performance.now() - Math.max(w.doneAt, w.lastLongEnd) > 1000;") == json(true);
        });
        json w = page("window.__watch.stop = true; const w = window.__watch; const t = window.__turns[0];"
                      "return { ...w, chars: t.replyText().length, state: t.state.textContent };");
        if (!settled || !w.is_object()) {
            state.SkipWithError("the turn did not end in the page");
            return;
        }
        if (w["chars"] != json(reply.size())) {
            state.SkipWithError("the page's reply is not the whole text");
            return;
        }
        done_s += (w["doneAt"].get<double>() - w["firstAt"].get<double>()) / 1000.0;
        busy_ms += std::max(0.0, w["lastLongEnd"].get<double>() - w["doneAt"].get<double>());
        longest_ms = std::max(longest_ms, w["longest"].get<double>());
        longest_after_ms = std::max(longest_after_ms, w["longestAfter"].get<double>());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["done_s"] = done_s / n;
    state.counters["busy_after_done_ms"] = busy_ms / n;
    state.counters["longest_task_ms"] = longest_ms;
    state.counters["longest_after_done_ms"] = longest_after_ms;
}

void register_page_benchmarks() {
    benchmark::RegisterBenchmark("page/notices", page_notices)->Arg(2000)->Iterations(5)->UseRealTime()->Unit(
        benchmark::kMillisecond);
    benchmark::RegisterBenchmark("page/chunks", page_chunks)->Arg(20000)->Iterations(5)->UseRealTime()->Unit(
        benchmark::kMillisecond);
    benchmark::RegisterBenchmark("page/latency", page_latency)->Arg(3000)->Iterations(3)->UseRealTime()->Unit(
        benchmark::kMillisecond);
    benchmark::RegisterBenchmark("page/turn_chunks", page_turn_chunks)->Arg(20000)->Iterations(5)->UseRealTime()->Unit(
        benchmark::kMillisecond);
    benchmark::RegisterBenchmark("page/stream_5mb", page_stream_5mb)->Arg(5 << 20)->Iterations(2)->UseRealTime()->Unit(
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
            // Measured from a page that has finished starting: its own start-up work would
            // otherwise land in the first rounds' figures.
            const bool started = brind::testing::PageHarness::wait_until([&] {
                auto r = harness.js("main", "return document.body.dataset.started === 'true';");
                return r && *r == json(true);
            });
            if (!started || !harness.js("main", k_settle)) {
                std::fprintf(stderr, "the page did not finish starting\n");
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
