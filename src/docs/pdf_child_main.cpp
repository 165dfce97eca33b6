// brindlemarsh-pdf: the PDF child in an executable of its own, so that starting it loads the
// PDF libraries and the platform layer only. Its command line is the program's own modes':
//   brindlemarsh-pdf --bm-pdf-text
//   brindlemarsh-pdf --bm-pdf-pages [first page] [count] [folder]
//   brindlemarsh-pdf --bm-pdf-version      (the release it belongs to)
// (a missing or malformed number is 1 and 3), the PDF on standard input, one tagged answer
// on standard output.
#include "docs/pdf_child.hpp"
#include "docs/pdf_protocol.hpp"
#include "docs/pdf_render.hpp"

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    namespace docs = brind::docs;
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == docs::k_pdf_version_flag) {
        std::printf("%.*s\n", static_cast<int>(docs::pdf_child_version().size()), docs::pdf_child_version().data());
        return 0;
    }
    if (mode == docs::k_pdf_text_flag) docs::pdf_text_child_main();
    if (mode == docs::k_pdf_pages_flag) {
        const std::uint32_t first = argc > 2 ? docs::parse_page_number(argv[2]).value_or(1) : 1;
        const std::uint32_t count = argc > 3 ? docs::parse_page_number(argv[3]).value_or(3) : 3;
        std::optional<std::filesystem::path> folder;
        if (argc > 4) folder = argv[4];
        docs::pdf_pages_child_main(first, count, std::move(folder));
    }
    std::fputs("brindlemarsh-pdf: --bm-pdf-text, or --bm-pdf-pages [first page] [count] [folder]\n", stderr);
    return 2;
}
