#pragma once
// The page view: three pages of a PDF shown to the model as pictures, rendered by a
// --bm-pdf-pages child into the page folder, which is pruned to its 60 newest pictures first.

#include "docs/pdf_reader.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brind::docs {

inline constexpr std::size_t k_kept_page_images = 60;
inline constexpr std::string_view k_page_view_not_pdf = "Page view only works on PDF files.";

// The pages from `first_page` (at least 1) of the PDF at `path`, or the sentence for the model.
Result<PdfPages> read_pdf_page_view(const std::filesystem::path& path, std::uint32_t first_page,
                                    const PdfChildRunner& runner = {},
                                    const std::filesystem::path& folder = pdf_pages_temp_dir());

// Runs the pages child on `pdf` and checks its answer: every image must be one of this
// document's page pictures (pdf-{key}-p{n}.jpg with our own key) directly in `folder` and a
// regular file, since the step loop hands whatever is listed to the model.
Result<PdfPages> render_pdf_pages_in_child(std::string_view pdf, std::uint32_t first_page,
                                           const std::filesystem::path& folder, const PdfChildRunner& runner = {});

// Leaves the 60 newest .jpg files (by modification time) and removes the working files
// (tmp-*, ppm-*) of children that are no longer running. Never fails.
void prune_pdf_page_images(const std::filesystem::path& folder);

// The tool's answer: attachNote, end_page, images, kind, next_page (when more pages follow),
// page, path, scanned, text (when given and not blank), total_pages.
nlohmann::json page_view_result(const std::filesystem::path& path, const PdfPages& pages, bool scanned,
                                const std::optional<std::string>& text);

}  // namespace brind::docs
