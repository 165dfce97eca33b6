// Runs the glob or grep search core once with its caps lifted (grep still skips files over
// 1,000,000 bytes) and prints what it found, for bench/compare_search.sh to check against
// and time beside fdfind and rg.
//
//   bench_file_search glob ROOT PATTERN   one matching path per line, relative to ROOT
//   bench_file_search grep ROOT QUERY     "file:line" per matching line
//
// With SEARCH_MS set it prints "search_ms T" to standard error: the time from the search's
// start to its output written, without the program's start-up (loading its shared libraries
// takes about 0.1 s, which the tool inside the app never pays). With REPEAT=n it runs the
// search n times more and prints the median time of those runs to standard error.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime.hpp"
#include "tools/search/glob_search.hpp"
#include "tools/search/grep_search.hpp"

namespace {

using namespace brind::tools;

// The search's output, or nothing when it failed (its message printed) or the mode is unknown.
std::optional<std::string> search(std::string_view mode, const char* root, const char* what) {
    std::string out;
    if (mode == "glob") {
        auto found = glob_files(root, what, false, brind::runtime::make_cancel_token(), {SIZE_MAX, SIZE_MAX});
        if (!found) {
            std::fprintf(stderr, "%s\n", found.error().message().c_str());
            return std::nullopt;
        }
        for (const auto& m : found->matches) {
            out += m;
            out += '\n';
        }
    } else if (mode == "grep") {
        const GrepOutcome found = grep_files(root, what, std::nullopt, {SIZE_MAX, 1'000'000, SIZE_MAX, 240});
        for (const auto& m : found.matches) {
            out += m.file;
            out += ':';
            out += std::to_string(m.line);
            out += '\n';
        }
    } else {
        std::fprintf(stderr, "unknown mode %s\n", std::string(mode).c_str());
        return std::nullopt;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s glob|grep ROOT PATTERN|QUERY\n", argv[0]);
        return 2;
    }
    const auto began = std::chrono::steady_clock::now();
    const auto out = search(argv[1], argv[2], argv[3]);
    if (!out) return 1;
    std::fwrite(out->data(), 1, out->size(), stdout);
    std::fflush(stdout);
    if (std::getenv("SEARCH_MS"))
        std::fprintf(stderr, "search_ms %.3f\n",
                     std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    const char* repeat = std::getenv("REPEAT");
    const int runs = repeat ? std::atoi(repeat) : 0;
    if (runs > 0) {
        std::vector<double> ms;
        for (int i = 0; i < runs; ++i) {
            const auto start = std::chrono::steady_clock::now();
            (void)search(argv[1], argv[2], argv[3]);
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(ms.begin(), ms.end());
        std::fprintf(stderr, "search alone: median %.1f ms of %d runs (%.1f to %.1f)\n", ms[ms.size() / 2], runs,
                     ms.front(), ms.back());
    }
    return 0;
}
