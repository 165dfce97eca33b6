#pragma once
// The pages mode's worker: up to three pages of a PDF as JPEG files in the page folder,
// drawn by pdftoppm, or, when it is missing or fails, from the largest picture embedded in
// each page (a scan's own image). Runs only inside the PDF child.

#include "docs/pdf_protocol.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace brind::docs {

inline constexpr std::uint32_t k_max_pages_per_view = 3;
inline constexpr int k_page_jpeg_quality = 86;
inline constexpr std::uint32_t k_page_side = 1600;
// The page and its ancestors through which Resources and Rotate are looked up.
inline constexpr int k_max_inherited_lookups = 16;

Result<PdfPages> render_pdf_pages(const PdfPagesRequest& request);

// pdftoppm's output files for `prefix_name`: {prefix}-{number}.jpg with the number (leading
// zeros allowed) as the page, in listing order.
Result<std::vector<std::pair<std::uint32_t, std::filesystem::path>>> list_rendered_pages(
    const std::filesystem::path& folder, std::string_view prefix_name);

// Parses a decimal unsigned 32-bit number with one optional leading "+".
std::optional<std::uint32_t> parse_page_number(std::string_view text);

}  // namespace brind::docs
