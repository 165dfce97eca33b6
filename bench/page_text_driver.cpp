// Pages through the page reader's conversion, for bench/compare_page_text.sh, as a research run
// reads them: one program converts every page it is given, each as a text/html page.
//
//   bench_page_text PAGE.html              the readable text on standard output
//   bench_page_text --into DIR PAGE...     each page's text into DIR/<n>.txt (n from 0, in the
//                                          order given); prints the seconds spent converting
//                                          (reading each file, converting, writing its text)

#include "search/page_text.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

bool convert(const char* path, std::FILE* out) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    brind::search::FetchedPage page{ss.str(), std::nullopt, "text/html", 200, false};
    auto text = brind::search::html_to_text(page, nullptr);
    if (!text) {
        std::fprintf(stderr, "%s: %s\n", path, text.error().message().c_str());
        return false;
    }
    std::fwrite(text->text.data(), 1, text->text.size(), out);
    std::fputc('\n', out);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2) return convert(argv[1], stdout) ? 0 : 1;
    if (argc < 3 || std::strcmp(argv[1], "--into") != 0) {
        std::fprintf(stderr, "usage: %s PAGE.html | %s --into DIR PAGE...\n", argv[0], argv[0]);
        return 2;
    }
    const std::string dir = argv[2];
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (int i = 3; i < argc; ++i) {
        const std::string name = dir + "/" + std::to_string(i - 3) + ".txt";
        std::FILE* out = std::fopen(name.c_str(), "wb");
        if (!out) {
            std::fprintf(stderr, "%s: cannot be written\n", name.c_str());
            return 1;
        }
        ok = convert(argv[i], out) && ok;
        std::fclose(out);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.6f\n", took.count());
    return ok ? 0 : 1;
}
