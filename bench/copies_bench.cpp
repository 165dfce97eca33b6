// The status of a separate copy (its changed-file listing through a scratch index) on a
// generated repository of 2,000 files, beside `git status --porcelain` in the same copy,
// which is what a user compares it with.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "bridge/copies/copies.hpp"
#include "jobs/git_runner.hpp"

namespace {

namespace fs = std::filesystem;

struct CopiesBenchRepo {
    fs::path dir;
    std::string copy;
    CopiesBenchRepo() {
        char tmpl[] = "/tmp/brind-copies-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
        ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
        const fs::path repo = dir / "repo";
        for (int i = 0; i < 2'000; ++i) {
            const fs::path file = repo / ("d" + std::to_string(i % 40)) / ("f" + std::to_string(i) + ".txt");
            fs::create_directories(file.parent_path());
            std::ofstream(file) << std::string(2'000, static_cast<char>('a' + i % 26)) << '\n';
        }
        (void)brind::jobs::git_stdout(repo, {"init", "-q"});
        (void)brind::jobs::git_stdout(repo, {"add", "-A"});
        (void)brind::jobs::git_stdout(repo, {"-c", "user.email=b@example.com", "-c", "user.name=B", "commit", "-qm", "x"});
        auto started = brind::bridge::bridge_copy_start(repo, "bench");
        if (started) copy = started->path;
        std::ofstream(fs::path(copy) / "d0" / "f0.txt") << "changed\n";
    }
    ~CopiesBenchRepo() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

CopiesBenchRepo& bench_repo() {
    static CopiesBenchRepo repo;
    return repo;
}

void BM_CopyStatus(benchmark::State& state) {
    auto& repo = bench_repo();
    for (auto _ : state) {
        auto status = brind::bridge::bridge_copy_status("bench");
        if (!status || status->changed != 1) state.SkipWithError("the status did not count the one change");
        benchmark::DoNotOptimize(status);
    }
    (void)repo;
}
BENCHMARK(BM_CopyStatus)->Unit(benchmark::kMillisecond);

void BM_GitStatusInTheCopy(benchmark::State& state) {
    auto& repo = bench_repo();
    for (auto _ : state) benchmark::DoNotOptimize(brind::jobs::git_stdout(repo.copy, {"status", "--porcelain"}));
}
BENCHMARK(BM_GitStatusInTheCopy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
