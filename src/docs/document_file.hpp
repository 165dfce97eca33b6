#pragma once
// A document file brought into memory under the 50 MB cap, the choice of how its bytes become
// text (PDF, Office, UTF-16 or UTF-8, or a sentence saying why not), and the test that tells the
// residue of a scanned picture from real PDF text.

#include "docs/pdf_reader.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace brind::docs {

inline constexpr std::size_t k_max_document_bytes = 52'428'800;

inline constexpr std::string_view k_not_a_file = "That isn't a file.";
inline constexpr std::string_view k_old_office_format =
    "Old .doc, .xls and .ppt files can't be read; save it as .docx, .xlsx or .pptx first.";

// The file's bytes; "I couldn't read that file ({os error}).", "That isn't a file." or
// "That file is over 50 MB, too big to read.". Links are followed. The file is opened without
// blocking and judged on the opened descriptor, so a FIFO, a device or a file swapped after
// the check never hangs the call.
Result<std::string> load_document_file(const std::filesystem::path& path);

struct DocumentText {
    std::string kind;  // "pdf", "text", "docx", "xlsx" or "pptx"
    std::string text;
};

// How `bytes` read as text, trusting the content's signature before `extension` (the name's
// extension, ASCII lower-cased, empty for none). A PDF is read by a child process under its
// deadline; its sentences come back unchanged, k_pdf_no_text among them.
Result<DocumentText> detect_document_type(std::string_view bytes, std::string_view extension,
                                          const PdfChildRunner& runner = {});

// Whether every line of a PDF's text is residue of a scanned picture: page numbers, "Page N of
// M", scanner stamps, lines without letters or digits. An empty text is residue too.
bool looks_scanned_pdf(std::string_view text);

}  // namespace brind::docs
