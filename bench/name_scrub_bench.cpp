// Cost of concealing upstream names in a long streamed model reply, fed in the small pieces
// a model stream delivers (a few bytes to a few dozen), next to scrubbing it in one piece.

#include "llm/name_scrub.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

// About 200 KB of reply prose with non-ASCII text, a name now and then, and many words that
// start like a name without becoming one ("open", "space", "command"), which are held back.
std::string long_reply() {
    const std::string paragraph =
        "The open question is how the space between the command line and the editor is used; "
        "caf\xC3\xA9 notes, \xE6\x97\xA5\xE6\x9C\xAC text and a few symbols \xE2\x86\x92 keep "
        "it honest. Ollama came up once, and so did the Command Code tool. ";
    std::string out;
    while (out.size() < 200 * 1024) out += paragraph;
    return out;
}

void BM_ScrubStream(benchmark::State& state) {
    const std::string reply = long_reply();
    const auto piece = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        brind::llm::StreamScrubber scrubber;
        std::size_t shown = 0;
        for (std::size_t at = 0; at < reply.size(); at += piece)
            shown += brind::llm::scrub_stream_chunk(scrubber,
                                                    std::string_view(reply).substr(at, piece))
                         .size();
        shown += brind::llm::finish_stream(scrubber).size();
        benchmark::DoNotOptimize(shown);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(reply.size()));
}

void BM_ScrubWhole(benchmark::State& state) {
    const std::string reply = long_reply();
    for (auto _ : state) benchmark::DoNotOptimize(brind::llm::scrub_vendor_names(reply, {}));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(reply.size()));
}

}  // namespace

BENCHMARK(BM_ScrubStream)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_ScrubWhole);
BENCHMARK_MAIN();
