#pragma once
// The text mode's worker: a PDF's plain text (poppler, the extractor behind pdftotext, so the
// two agree) and its title, authors and creation date (qpdf, which hands over the Info
// strings as the raw bytes the decoding rule below needs). Runs only inside the PDF child.

#include "docs/pdf_protocol.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::docs {

// The text and metadata, or one of the protocol's sentences.
Result<PdfTextResult> extract_pdf_text_and_meta(std::string pdf);

// A PDF text string's bytes as UTF-8: after the mark FE FF, UTF-16 big-endian (an odd last
// byte dropped, unpaired surrogates U+FFFD); else the bytes when they are valid UTF-8; else
// Latin-1, byte by byte. Trimmed of white space; nothing when that leaves nothing.
std::optional<std::string> decode_pdf_text_string(std::string_view bytes);

// Appends the extractor's UTF-16 page text as UTF-8, as poppler's own to_utf8 does, without
// its iconv descriptor per page; stops at an unpaired surrogate, where iconv stops too.
void append_utf16_as_utf8(std::string& out, std::u16string_view units);

// "YYYY-MM-DD" from a CreationDate value ("D:" optional, then at least 8 digits); the month
// and day are taken as they stand.
std::optional<std::string> pdf_date_from_creation(std::string_view value);

// The Author entry split at ";", each piece trimmed, empty pieces dropped.
std::vector<std::string> split_pdf_authors(std::string_view value);

}  // namespace brind::docs
