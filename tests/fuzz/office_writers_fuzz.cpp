// Random Markdown through the spreadsheet, slide deck and Word writers. Every package must
// read back as a ZIP archive whose CRCs match, and every part must be well-formed XML.

#include "docs/slide_deck_writer.hpp"
#include "docs/spreadsheet_writer.hpp"
#include "docs/word_writer.hpp"

#include "fixtures/zip_entries.hpp"

#include <libxml/parser.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void die(const char* writer, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", writer, why.c_str());
    std::abort();
}

void check(const char* writer, const brind::Result<std::string>& bytes) {
    if (!bytes) die(writer, "failed: " + bytes.error().message());
    const auto read = brind::testing::read_zip(*bytes);
    if (!read.error.empty()) die(writer, "not a clean ZIP: " + read.error);
    for (const auto& entry : read.entries) {
        xmlDocPtr doc = xmlReadMemory(entry.data.data(), static_cast<int>(entry.data.size()), entry.name.c_str(),
                                      nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        if (!doc) die(writer, "ill-formed XML in " + entry.name);
        xmlFreeDoc(doc);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024) return 0;  // long inputs only slow the search down
    const std::string_view markdown(reinterpret_cast<const char*>(data), size);
    check("xlsx", brind::docs::markdown_to_xlsx(markdown));
    check("pptx", brind::docs::markdown_to_pptx(markdown));
    check("docx", brind::docs::markdown_to_docx(markdown));
    return 0;
}
