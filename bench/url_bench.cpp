// URL parsing speed: the web-platform-tests inputs (with their bases) and 100,000 generated
// addresses of the kinds a page reader, link previews and the browser pane see, beside
// node's URL on the same list in the same run (bench/url_bench.mjs; skipped without node).
// Compare the ns_per_address counters; build with scripts/build release.

#include "platform/process.hpp"
#include "platform/url.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

namespace url = brind::url;

namespace {

// Addresses in the proportions of ordinary browsing: mostly https pages on named hosts with
// paths and queries, some with ports, credentials, IP hosts, escapes, non-ASCII paths and
// international host names.
std::vector<std::string> generated_addresses(std::size_t count) {
    static const char* const words[] = {"news", "shop", "docs", "blog", "mail", "static", "cdn", "api",
                                        "search", "wiki", "forum", "images", "accounts", "video", "maps"};
    static const char* const sites[] = {"example", "brindle-marsh", "weather-today", "openlibrary",
                                        "citynews", "rail-times", "photoshare", "recipes-daily"};
    static const char* const tlds[] = {"com", "org", "net", "de", "co.uk", "io", "fr", "com.au"};
    static const char* const segments[] = {"article", "2024", "10", "product", "items", "en-US", "index.html",
                                           "search", "user", "settings", "a%20b", "caf\xC3\xA9", "..", "."};
    static const char* const keys[] = {"q", "id", "page", "utm_source", "lang", "ref", "sort"};
    std::mt19937 rng(20240611);
    const auto pick = [&rng](const auto& list) {
        return list[std::uniform_int_distribution<std::size_t>(0, std::size(list) - 1)(rng)];
    };
    const auto chance = [&rng](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
    std::vector<std::string> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string a = chance(85) ? "https://" : "http://";
        if (chance(2)) a += "user:secret@";
        if (chance(3)) {
            a += std::to_string(rng() % 223 + 1) + "." + std::to_string(rng() % 256) + "." +
                 std::to_string(rng() % 256) + "." + std::to_string(rng() % 256);
        } else {
            if (chance(60)) (a += pick(words)) += '.';
            a += pick(sites);
            if (chance(2)) a += "-b\xC3\xBC" "cher";
            (a += '.') += pick(tlds);
        }
        if (chance(5)) a += ":" + std::to_string(1024 + rng() % 60000);
        const int depth = static_cast<int>(rng() % 5);
        for (int d = 0; d < depth; ++d) (a += '/') += pick(segments);
        if (depth == 0 || chance(30)) a += '/';
        if (chance(40)) {
            a += '?';
            const int pairs = 1 + static_cast<int>(rng() % 3);
            for (int p = 0; p < pairs; ++p) {
                if (p) a += '&';
                ((a += pick(keys)) += '=') += std::to_string(rng() % 100000);
            }
        }
        if (chance(10)) (a += '#') += pick(segments);
        out.push_back(std::move(a));
    }
    return out;
}

const std::vector<std::string>& addresses() {
    static const std::vector<std::string> list = generated_addresses(100000);
    return list;
}

struct WptCase {
    std::string input;
    std::optional<url::Url> base;
};

// The parsing cases of the WPT data whose base parses; empty when the data is absent.
std::vector<WptCase> wpt_cases() {
    const char* env = std::getenv("BRIND_SHARED_TESTDATA");  // as in the tests
    std::ifstream in(std::filesystem::path(env && *env ? env : BRIND_SHARED_TESTDATA) / "wpt-url" / "urltestdata.json");
    std::vector<WptCase> out;
    if (!in) return out;
    for (const auto& c : nlohmann::json::parse(in)) {
        if (!c.is_object()) continue;
        WptCase w{c["input"].get<std::string>(), std::nullopt};
        if (c["base"].is_string()) {
            auto base = url::parse(c["base"].get<std::string>());
            if (!base) continue;
            w.base = std::move(*base);
        }
        out.push_back(std::move(w));
    }
    return out;
}

void set_per_address_counters(benchmark::State& state, std::size_t count) {
    state.counters["ns_per_address"] = benchmark::Counter(
        static_cast<double>(count) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

void BM_UrlGeneratedAddresses(benchmark::State& state) {
    const auto& list = addresses();
    std::size_t bytes = 0;
    for (const auto& a : list) bytes += a.size();
    for (auto _ : state) {
        std::size_t total = 0;
        for (const auto& a : list) {
            auto u = url::parse(a);
            total += u ? u->href().size() : 0;
        }
        benchmark::DoNotOptimize(total);
    }
    set_per_address_counters(state, list.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_UrlWptInputs(benchmark::State& state) {
    static const std::vector<WptCase> cases = wpt_cases();
    if (cases.empty()) {
        state.SkipWithError("no web-platform-tests URL data");
        return;
    }
    for (auto _ : state) {
        std::size_t parsed = 0;
        for (const auto& c : cases) parsed += url::parse(c.input, c.base ? &*c.base : nullptr).has_value();
        benchmark::DoNotOptimize(parsed);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * cases.size()));
}

// node's URL on the same list: each iteration is one timed pass inside node after a warm-up
// pass, so node's start-up is not counted.
void BM_NodeUrlGeneratedAddresses(benchmark::State& state) {
    char path[] = "/tmp/bench_url_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("cannot make a temporary file");
        return;
    }
    {
        std::ofstream out(path, std::ios::binary);
        for (const auto& a : addresses()) out << a << '\n';
    }
    close(fd);
    brind::process::SpawnOptions node;
    node.argv = {"node", BRIND_SOURCE_DIR "/bench/url_bench.mjs", path};
    for (auto _ : state) {
        const auto run = brind::process::run(node, std::chrono::minutes(5), nullptr);
        if (!run || !run->status.success()) {
            state.SkipWithError(run ? ("node: " + run->err).c_str() : "node is not installed");
            break;
        }
        state.SetIterationTime(nlohmann::json::parse(run->out)["seconds"].get<double>());
    }
    unlink(path);
    set_per_address_counters(state, addresses().size());
}

BENCHMARK(BM_UrlGeneratedAddresses)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodeUrlGeneratedAddresses)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_UrlWptInputs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
