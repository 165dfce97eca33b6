// Runs the glob or grep search core once with its caps lifted (grep still skips files over
// 1,000,000 bytes) and prints what it found, for bench/compare_search.sh to check against
// and time beside fdfind and rg.
//
//   bench_file_search glob ROOT PATTERN   one matching path per line, relative to ROOT
//   bench_file_search grep ROOT QUERY     "file:line" per matching line

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/runtime.hpp"
#include "tools/glob_search.hpp"
#include "tools/grep_search.hpp"

int main(int argc, char** argv) {
    using namespace brind::tools;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s glob|grep ROOT PATTERN|QUERY\n", argv[0]);
        return 2;
    }
    const std::string_view mode = argv[1];
    std::string out;
    if (mode == "glob") {
        auto found = glob_files(argv[2], argv[3], false, brind::runtime::make_cancel_token(), {SIZE_MAX, SIZE_MAX});
        if (!found) {
            std::fprintf(stderr, "%s\n", found.error().message().c_str());
            return 1;
        }
        for (const auto& m : found->matches) {
            out += m;
            out += '\n';
        }
    } else if (mode == "grep") {
        const GrepOutcome found = grep_files(argv[2], argv[3], std::nullopt, {SIZE_MAX, 1'000'000, SIZE_MAX, 240});
        for (const auto& m : found.matches) {
            out += m.file;
            out += ':';
            out += std::to_string(m.line);
            out += '\n';
        }
    } else {
        std::fprintf(stderr, "unknown mode %s\n", argv[1]);
        return 2;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
