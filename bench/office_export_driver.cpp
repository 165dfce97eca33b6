// One Office export for bench/compare_office_export.sh: reads Markdown from a file and writes
// the workbook, deck or document it becomes, so the script can time it beside other tools.
//   bench_office_export xlsx|pptx|docx INPUT.md OUTPUT
#include "docs/slide_deck_writer.hpp"
#include "docs/spreadsheet_writer.hpp"
#include "docs/word_writer.hpp"
#include "platform/files.hpp"

#include <cstdio>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s xlsx|pptx|docx INPUT.md OUTPUT\n", argv[0]);
        return 2;
    }
    const std::string_view kind = argv[1];
    auto markdown = brind::files::read_file(argv[2]);
    if (!markdown) {
        std::fprintf(stderr, "%s\n", markdown.error().long_form().c_str());
        return 1;
    }
    auto bytes = kind == "xlsx"   ? brind::docs::markdown_to_xlsx(*markdown)
                 : kind == "pptx" ? brind::docs::markdown_to_pptx(*markdown)
                                  : brind::docs::markdown_to_docx(*markdown);
    if (!bytes) {
        std::fprintf(stderr, "%s\n", bytes.error().message().c_str());
        return 1;
    }
    auto written = brind::files::write_file_plain(argv[3], *bytes);
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().long_form().c_str());
        return 1;
    }
    return 0;
}
