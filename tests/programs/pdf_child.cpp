// The PDF child's two modes in a program of their own, for the tests that start many
// children: the same mains the program enters, without the start-up cost of a binary that
// also links the whole desktop shell. The program's own entry is tested with the program.
#include "docs/pdf_child.hpp"
#include "docs/pdf_protocol.hpp"
#include "docs/pdf_render.hpp"

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    namespace docs = brind::docs;
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == docs::k_pdf_text_flag) docs::pdf_text_child_main();
    if (mode == docs::k_pdf_pages_flag) {
        const std::uint32_t first = argc > 2 ? docs::parse_page_number(argv[2]).value_or(1) : 1;
        const std::uint32_t count = argc > 3 ? docs::parse_page_number(argv[3]).value_or(3) : 3;
        std::optional<std::filesystem::path> folder;
        if (argc > 4) folder = argv[4];
        docs::pdf_pages_child_main(first, count, folder);
    }
    std::fputs("pdf_child: --bm-pdf-text or --bm-pdf-pages [first] [count] [folder]\n", stderr);
    return 2;
}
