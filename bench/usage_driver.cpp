// The usage store's hot paths on a month of records, for bench/compare_usage.sh:
//
//   bench_usage generate FILE          writes 40,000 entries over 32 days, 25 models, oldest first
//   bench_usage summary FILE ROUNDS    loads FILE once, then builds the summary ROUNDS times
//   bench_usage load-summary FILE ROUNDS   loads FILE and builds the summary, ROUNDS times
//   bench_usage record DIR ROUNDS      DIR holds usage.json: records one call ROUNDS times
//
// Each timed mode prints the median milliseconds of one round.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "state/usage_ledger.hpp"
#include "usage/usage_book.hpp"
#include "usage/usage_files.hpp"
#include "usage/usage_summary.hpp"

namespace {

using namespace brind;

template <typename F>
double median_ms(int rounds, F&& round) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        round();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

int generate(const std::filesystem::path& file) {
    const std::uint64_t now = runtime::clock().wall_ms();
    const std::uint64_t span = usage::k_usage_retention_ms - 3'600'000;
    std::mt19937_64 random(42);
    std::vector<state::UsageEntry> entries;
    for (std::size_t i = 0; i < usage::k_usage_entries_kept; ++i) {
        state::UsageEntry e;
        e.ts = now - span + span * i / usage::k_usage_entries_kept;
        e.model = i % 5 == 0 ? "gpt-6-astra" : "model-" + std::to_string(random() % 24);
        e.input = random() % 20'000;
        e.output = random() % 4'000;
        e.cache = random() % 200'000;
        e.weight = random() % 1'000'000;
        entries.push_back(std::move(e));
    }
    auto written = files::write_file_atomically(file, usage::entries_file_text(entries));
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().long_form().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_usage generate FILE | summary FILE N | load-summary FILE N | record DIR N\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::filesystem::path path = argv[2];
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    if (mode == "generate") return generate(path);

    double ms = 0;
    std::size_t sink = 0;
    if (mode == "summary") {
        const auto entries = usage::parse_entries_file(*files::read_file(path));
        ms = median_ms(rounds, [&] { sink += usage::compute_usage_summary(*entries, runtime::clock().wall_ms()).models.size(); });
    } else if (mode == "load-summary") {
        ms = median_ms(rounds, [&] {
            const auto entries = usage::load_usage_entries(path.parent_path(), std::nullopt);
            sink += usage::compute_usage_summary(entries, runtime::clock().wall_ms()).models.size();
        });
    } else if (mode == "record") {
        auto ledger = std::make_shared<state::UsageLedger>(usage::load_usage_entries(path, std::nullopt));
        usage::UsageBook book(ledger, path);
        ms = median_ms(rounds, [&] {
            if (book.record_call_usage("gpt-6-astra", usage::CallCounts{.input = 1200, .output = 300, .cache = 9000}, false,
                                       false))
                ++sink;
        });
    } else {
        std::fprintf(stderr, "bench_usage: unknown mode %s\n", mode.c_str());
        return 2;
    }
    std::printf("%.3f\n", ms);
    return sink == 0 ? 1 : 0;
}
