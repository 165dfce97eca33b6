// The chat list and the chat search over 5,000 stored chats (2 KB to 2 MB each, about
// 300 MB), beside `rg -F -i -l` over the same folder with a warm page cache.
//
//   bench_threads [--keep DIR]    (Google Benchmark flags are passed on)
//
// Prints the cold listing, the warm listing and warm searches for a common, a rare and an
// absent word beside rg (the two by turns), their ratios to rg, and the bytes the search
// cache holds; at the end one RESULT|job|peer|ours|ratio line each for bench/compare_all.sh.
// With BRIND_BENCH_RESULTS_ONLY set it stops there, without the Google Benchmark runs.
// Targets: warm list under 25 ms, each search at most rg's time.

#include "threads/chat_json_writer.hpp"
#include "threads/thread_keys.hpp"
#include "threads/thread_list.hpp"
#include "threads/thread_search.hpp"

#include "platform/files.hpp"
#include "platform/process.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace brind;
using nlohmann::json;

namespace {

constexpr int k_chats = 5000;
constexpr const char* k_common = "the";
constexpr const char* k_rare = "zephyrquill";
constexpr const char* k_absent = "xyzzyplugh";

fs::path g_threads;

// Prose-like text: a Zipf-shaped choice from a vocabulary of made-up and common words.
class Prose {
public:
    explicit Prose(std::uint32_t seed) : rng_(seed) {
        const char* common[] = {"the", "of", "and", "to", "in", "is", "that", "for", "it", "with", "as", "on",
                                "file", "function", "error", "build", "test", "please", "change", "value"};
        for (const char* w : common) vocab_.emplace_back(w);
        std::uniform_int_distribution<int> len(3, 10), letter(0, 25);
        while (vocab_.size() < 3000) {
            std::string w;
            for (int i = len(rng_); i > 0; --i) w += static_cast<char>('a' + letter(rng_));
            vocab_.push_back(w);
        }
    }
    std::string text(std::size_t bytes) {
        std::string out;
        std::uniform_real_distribution<double> u(0, 1);
        while (out.size() < bytes) {
            const auto i = static_cast<std::size_t>(std::pow(u(rng_), 3.0) * static_cast<double>(vocab_.size()));
            std::string w = vocab_[std::min(i, vocab_.size() - 1)];
            if (u(rng_) < 0.05) w[0] = static_cast<char>(w[0] - 'a' + 'A');
            out += w;
            out += u(rng_) < 0.08 ? ".\n" : " ";
        }
        return out;
    }
    std::mt19937& rng() { return rng_; }

private:
    std::mt19937 rng_;
    std::vector<std::string> vocab_;
};

std::uint64_t generate(const fs::path& threads) {
    Prose prose(42);
    std::uniform_int_distribution<std::size_t> small(2 * 1024, 60 * 1024), large(512 * 1024, 2048 * 1024);
    std::uint64_t total = 0;
    for (int c = 0; c < k_chats; ++c) {
        const std::size_t size = c % 50 == 7 ? large(prose.rng()) : small(prose.rng());
        json messages = json::array();
        std::size_t made = 0;
        int turn = 0;
        while (made < size) {
            std::string t = prose.text(std::min<std::size_t>(size - made, 400 + 97 * (turn % 13)));
            if (c % 1000 == 3 && turn == 1) t += std::string(" ") + k_rare;
            made += t.size() + 40;
            messages.push_back({{"role", turn % 2 ? "assistant" : "user"}, {"text", std::move(t)}, {"ts", turn}});
            ++turn;
        }
        const std::string id = "c" + std::to_string(c);
        json chat = {{"id", id}, {"title", "Chat " + std::to_string(c)}, {"updatedMs", 1700000000000 + c},
                     {"provider", "openai"}, {"model", "m"}, {"messages", std::move(messages)}};
        const std::string bytes = threads::chat_json_text(chat);
        total += bytes.size();
        (void)files::write_file_atomically(threads / threads::thread_file_name("chat", id), bytes);
    }
    return total;
}

template <class F>
double median_ms(int runs, F&& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        auto a = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// One run of `rg -F -i -l` over the folder; false when rg is not installed.
bool run_rg(const char* word) {
    process::SpawnOptions o;
    o.argv = {"rg", "-F", "-i", "-l", word, g_threads.string()};
    return process::run(o, std::chrono::seconds(120), nullptr).has_value();
}

void list_warm(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(threads::list_thread_rows(g_threads, std::nullopt, "chat"));
}
void search_warm(benchmark::State& state, const char* word) {
    for (auto _ : state) benchmark::DoNotOptimize(threads::search_thread_texts(g_threads, std::nullopt, "chat", word));
}

}  // namespace

int main(int argc, char** argv) {
    std::string keep;
    std::vector<char*> args{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--keep" && i + 1 < argc)
            keep = argv[++i];
        else
            args.push_back(argv[i]);
    }
    fs::path data;
    if (keep.empty()) {
        std::string tmpl = (fs::temp_directory_path() / "brind-threads-bench-XXXXXX").string();
        data = ::mkdtemp(tmpl.data());
    } else {
        data = keep;
    }
    g_threads = *threads::threads_dir(data);
    std::uint64_t bytes = 0;
    for (const auto& e : fs::directory_iterator(g_threads)) bytes += e.is_regular_file() ? e.file_size() : 0;
    if (bytes == 0) bytes = generate(g_threads);
    std::printf("%d chats, %.1f MB in %s\n", k_chats, static_cast<double>(bytes) / 1e6, g_threads.c_str());

    const double cold = median_ms(1, [] { threads::list_thread_rows(g_threads, std::nullopt, "chat"); });
    const double warm = median_ms(9, [] { threads::list_thread_rows(g_threads, std::nullopt, "chat"); });
    // Fills the text cache: a common word sends every chat to the parse, where an absent one
    // lets the raw screen pass most of them over unparsed and learns nothing of them.
    (void)threads::search_thread_texts(g_threads, std::nullopt, "chat", k_common);
    const char* words[] = {k_common, k_rare, k_absent};
    std::printf("list_threads: cold %.1f ms, warm %.1f ms\n", cold, warm);
    std::vector<std::string> results;
    for (const char* w : words) {
        // Ours and rg by turns, so that a change in the machine's load falls on both.
        std::vector<double> ours, rg;
        bool have_rg = true;
        for (int i = 0; i < 9; ++i) {
            ours.push_back(median_ms(1, [&] { threads::search_thread_texts(g_threads, std::nullopt, "chat", w); }));
            if (have_rg) rg.push_back(median_ms(1, [&] { have_rg = run_rg(w); }));
        }
        std::sort(ours.begin(), ours.end());
        std::sort(rg.begin(), rg.end());
        const double o = ours[ours.size() / 2];
        if (!have_rg) {
            std::printf("search_threads %-12s warm %.1f ms | rg not installed\n", w, o);
            continue;
        }
        const double r = rg[rg.size() / 2];
        std::printf("search_threads %-12s warm %.1f ms | rg -F -i -l %.1f ms | ratio %.2f\n", w, o, r, o / r);
        char line[256];
        std::snprintf(line, sizeof line, "RESULT|chat search %d chats '%s'|rg -F -i -l %.1f ms|%.1f ms|%.2fx", k_chats, w,
                      r, o, o / r);
        results.emplace_back(line);
    }
    std::printf("search cache: %.1f MB of text\n", static_cast<double>(threads::search_cache_bytes()) / 1e6);
    char line[256];
    std::snprintf(line, sizeof line, "RESULT|chat list %d chats warm|target 25.0 ms|%.1f ms|%.2fx", k_chats, warm,
                  warm / 25.0);
    results.emplace_back(line);
    if (std::getenv("BRIND_BENCH_RESULTS_ONLY")) {
        for (const auto& r : results) std::printf("%s\n", r.c_str());
        if (keep.empty()) fs::remove_all(data);
        return 0;
    }

    benchmark::RegisterBenchmark("list_threads/warm", list_warm)->Unit(benchmark::kMillisecond);
    for (const char* w : words)
        benchmark::RegisterBenchmark((std::string("search_threads/warm/") + w).c_str(), search_warm, w)
            ->Unit(benchmark::kMillisecond);
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& r : results) std::printf("%s\n", r.c_str());
    if (keep.empty()) fs::remove_all(data);
    return 0;
}
