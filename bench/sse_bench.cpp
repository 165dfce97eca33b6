// Parsing speed of the event-stream parser on a long streamed model answer, fed in
// network-sized pieces and in one piece.

#include "platform/sse.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// A streamed chat answer in the usual shape: one small JSON delta per event, a keep-alive
// comment now and then, CRLF line ends from some servers, and the closing marker.
std::string recorded_style_stream(int events, bool crlf) {
    const std::string eol = crlf ? "\r\n" : "\n";
    std::string out;
    for (int i = 0; i < events; ++i) {
        if (i % 50 == 0) out += ": keep-alive" + eol + eol;
        out += "id: " + std::to_string(i) + eol;
        out += "data: {\"id\":\"chatcmpl-8x\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
               "\"model\":\"some-model\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"token " +
               std::to_string(i) + " caf\xC3\xA9 \"},\"finish_reason\":null}]}" + eol + eol;
    }
    out += "data: [DONE]" + eol + eol;
    return out;
}

void parse(benchmark::State& state, bool crlf) {
    const std::string stream = recorded_style_stream(20000, crlf);
    const auto piece = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        brind::sse::Parser parser;
        std::size_t seen = 0;
        const std::function<void(brind::sse::Event&&)> sink = [&](brind::sse::Event&& e) {
            seen += e.data.size();
        };
        for (std::size_t at = 0; at < stream.size(); at += piece)
            (void)parser.feed(std::string_view(stream).substr(at, piece), sink);
        parser.finish();
        benchmark::DoNotOptimize(seen);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(stream.size()));
}

void BM_SseLf(benchmark::State& state) { parse(state, false); }
void BM_SseCrLf(benchmark::State& state) { parse(state, true); }

}  // namespace

BENCHMARK(BM_SseLf)->Arg(1400)->Arg(16384)->Arg(1 << 30);
BENCHMARK(BM_SseCrLf)->Arg(1400)->Arg(1 << 30);
BENCHMARK_MAIN();
