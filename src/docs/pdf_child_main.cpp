// The PDF children in executables of their own, so that starting one loads the PDF libraries
// and the platform layer only. Their command line is the program's own modes':
//   brindlemarsh-pdf --bm-pdf-text
//   brindlemarsh-pdf --bm-pdf-pages [first page] [count] [folder]
//   brindlemarsh-pdf --bm-pdf-version      (the release it belongs to)
// (a missing or malformed number is 1 and 3), the PDF on standard input, one tagged answer
// on standard output. brindlemarsh-pdf-pages is built from this file too, with the pages mode
// and the version alone: it links no text extractor, so it starts in about half the time.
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
#if !defined(BRIND_PDF_PAGES_ONLY)
    if (mode == docs::k_pdf_text_flag) docs::pdf_text_child_main();
#endif
    if (mode == docs::k_pdf_pages_flag) {
        const std::uint32_t first = argc > 2 ? docs::parse_page_number(argv[2]).value_or(1) : 1;
        const std::uint32_t count = argc > 3 ? docs::parse_page_number(argv[3]).value_or(3) : 3;
        std::optional<std::filesystem::path> folder;
        if (argc > 4) folder = argv[4];
        docs::pdf_pages_child_main(first, count, std::move(folder));
    }
#if defined(BRIND_PDF_PAGES_ONLY)
    std::fputs("brindlemarsh-pdf-pages: --bm-pdf-pages [first page] [count] [folder]\n", stderr);
#else
    std::fputs("brindlemarsh-pdf: --bm-pdf-text, or --bm-pdf-pages [first page] [count] [folder]\n", stderr);
#endif
    return 2;
}
