#pragma once
// A fetched page turned into what the page reader hands the model: readable text, an
// optional title and the page's metadata. HTML is read by libxml2's HTML push parser through
// SAX callbacks (no document tree, nothing that recurses over nesting depth); any other text/
// type is plain text; PDF goes to the documents module's PDF reader.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "search/page_meta.hpp"

namespace brind::search {

// The outcome of one page fetch.
struct FetchedPage {
    std::string body;  // at most 5 MiB; empty unless the status is 2xx
    std::optional<std::string> location;
    std::optional<std::string> content_type;
    std::uint16_t status = 0;
    bool truncated = false;  // the body went on past 5 MiB
};

struct PageText {
    std::string text;
    std::optional<std::string> title;
    PageMeta meta;
};

// The PDF reader: the PDF's text, metadata and title, or its own error text.
using PdfReader = std::function<Result<PageText>(std::string_view pdf_bytes)>;

inline constexpr std::string_view k_unreadable_page = "That address isn't a page I can read.";
inline constexpr std::string_view k_pdf_too_big = "That PDF is over 5 MB, too big to read.";
// The answer to a PDF page when no reader was handed in (tests, tools without set-up).
inline constexpr std::string_view k_no_pdf_reader = "Reading PDF pages is not available in this build yet.";

// The page's text; an empty `read_pdf` answers PDF bodies with k_no_pdf_reader.
Result<PageText> html_to_text(const FetchedPage& page, const PdfReader& read_pdf);

// The readable text, title and metadata of an HTML document already decoded to UTF-8.
PageText read_html(std::string_view html);

}  // namespace brind::search
