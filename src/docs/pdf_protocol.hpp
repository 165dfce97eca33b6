#pragma once
// The protocol between the program and the PDF child it starts from its own executable:
// the two modes' flags, the records that travel in the child's one tagged answer ("T" and the
// payload, or "E" and a sentence), the sentences themselves, and the folder of page images.
// PDFs are parsed only inside that child, so a damaged or hostile file can end nothing else.

#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::docs {

inline constexpr std::string_view k_pdf_text_flag = "--bm-pdf-text";
inline constexpr std::string_view k_pdf_pages_flag = "--bm-pdf-pages";
// The child program answers this with pdf_child_version() alone: the updater replaces the
// program file only, so a child left beside it from another release is not used.
inline constexpr std::string_view k_pdf_version_flag = "--bm-pdf-version";
// The release this code belongs to.
std::string_view pdf_child_version();

// What the child reads of its standard input at most: 50 MiB and one byte, so a larger file
// is seen to be larger.
inline constexpr std::size_t k_pdf_input_limit = 52'428'801;
// The largest file the pages mode renders.
inline constexpr std::size_t k_pdf_max_bytes = 52'428'800;
// The longest text the text mode answers with.
inline constexpr std::size_t k_pdf_text_limit = 33'554'432;

inline constexpr std::string_view k_pdf_unsafe = "This PDF could not be read safely.";
inline constexpr std::string_view k_pdf_damaged = "I couldn't read this PDF; it may be damaged.";
inline constexpr std::string_view k_pdf_password = "This document is password-protected, so I can't read it.";
inline constexpr std::string_view k_pdf_no_text = "This PDF has no text to read; it looks like a scanned picture.";
inline constexpr std::string_view k_pdf_unpacked_too_large =
    "That document is far larger once unpacked than the file is, so I won't read it.";
inline constexpr std::string_view k_pdf_too_big = "That file is over 50 MB, too big to read.";
inline constexpr std::string_view k_pdf_render_failed =
    "This PDF looks scanned, but I couldn't render its pages as images.";
inline constexpr std::string_view k_pdf_too_slow = "This PDF took too long to read.";

// "Page {start} does not exist; this PDF only has {total} page(s)."
std::string pdf_page_out_of_range(std::uint32_t start, std::uint32_t total);

// Metadata of a read document; web pages fill `site`, a PDF never does.
struct PageMeta {
    std::vector<std::string> authors;
    std::optional<std::string> date;  // YYYY-MM-DD
    std::optional<std::string> site;
    bool operator==(const PageMeta&) const = default;
};

struct PdfTextResult {
    std::string text;
    PageMeta meta;
    std::optional<std::string> title;
};

struct PdfPagesRequest {
    std::string pdf;
    std::filesystem::path folder;
    std::uint32_t first_page = 1;
    std::uint32_t page_count = 3;
};

struct PdfPages {
    std::uint32_t start_page = 0;
    std::uint32_t end_page = 0;
    std::uint32_t total_pages = 0;
    std::vector<std::string> images;  // full paths, one per rendered page, in page order
    bool operator==(const PdfPages&) const = default;
};

// The folder of page images: brindlemarsh-{uid}/pdf-pages in $TMPDIR (or /tmp). The user's
// id keeps each user in a folder of their own in the shared temporary folder.
std::filesystem::path pdf_pages_temp_dir();

// 16 lower-case hexadecimal digits: the first 8 bytes of the SHA-256 digest of `pdf`.
std::string pdf_content_key(std::string_view pdf);

// The text answer: "T", [title,meta] as compact JSON, a line feed, the text.
std::string encode_text_answer(const PdfTextResult& result);
// The pages answer: "T" and the PdfPages object.
std::string encode_pages_answer(const PdfPages& pages);
// "E" and the sentence.
std::string encode_failure_answer(std::string_view message);

// A text payload (after the tag) back into its record; nothing when the header is not the
// two-element array with a PageMeta object.
std::optional<PdfTextResult> decode_text_payload(std::string_view payload);
// A pages payload back into its record; nothing when it is not a PdfPages object.
std::optional<PdfPages> decode_pages_payload(std::string_view payload);

}  // namespace brind::docs
