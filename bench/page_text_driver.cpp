// One page through the page reader's conversion, for bench/compare_page_text.sh: reads the
// file named, converts it as a text/html page and writes the readable text to standard output.

#include "search/page_text.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PAGE.html\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    brind::search::FetchedPage page{ss.str(), std::nullopt, "text/html", 200, false};
    auto text = brind::search::html_to_text(page, nullptr);
    if (!text) {
        std::fprintf(stderr, "%s\n", text.error().message().c_str());
        return 1;
    }
    std::fwrite(text->text.data(), 1, text->text.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}
