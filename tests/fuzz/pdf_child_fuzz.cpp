// Random bytes through both workers of the PDF child, in-process: the text extractor and the
// page renderer (with pdftoppm out of reach, so every input takes the embedded-picture path).
// Each must answer with a result or one of its sentences; the pictures it writes are removed.

#include "docs/pdf_protocol.hpp"
#include "docs/pdf_render.hpp"
#include "docs/pdf_text.hpp"

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

const std::filesystem::path& scratch_folder() {
    static const std::filesystem::path folder = [] {
        ::setenv("PATH", "/nonexistent", 1);
        std::string tmpl = (std::filesystem::temp_directory_path() / "brind-pdf-fuzz-XXXXXX").string();
        return std::filesystem::path(::mkdtemp(tmpl.data())) / "pages";
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace docs = brind::docs;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    if (auto text = docs::extract_pdf_text_and_meta(bytes)) {
        if (text->text.empty() || text->text.size() > docs::k_pdf_text_limit) std::abort();
    }
    docs::PdfPagesRequest request{bytes, scratch_folder(), 1, 3};
    try {
        if (auto pages = docs::render_pdf_pages(request)) {
            if (pages->images.empty() || pages->images.size() > 3) std::abort();
            if (pages->start_page < 1 || pages->end_page > pages->total_pages) std::abort();
        }
    } catch (...) {
        // The child's worker thread reports this as "could not be read safely"; it is no crash.
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(scratch_folder(), ec))
        std::filesystem::remove(entry.path(), ec);
    return 0;
}
