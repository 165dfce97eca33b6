#pragma once
// What a citation says about one source: its host, a title cleaned of site names, office
// prefixes, file extensions and file-name stamps, the publisher, the author texts that are
// real authors, and whether it is a web page or a PDF document.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/research_sources.hpp"

namespace brind::search {

inline constexpr std::string_view k_medium_web_page = "[Web page]";
inline constexpr std::string_view k_medium_pdf = "[PDF document]";

struct CitationParts {
    std::vector<std::string> authors;
    std::string host;  // without a first "www." label; the whole address when it has no host
    std::optional<std::string> title;
    std::optional<std::string> publisher;
    std::string medium;

    bool operator==(const CitationParts&) const = default;
};

// What stands for the site while a title is cleaned.
struct SiteContext {
    std::vector<std::string> keys;   // non-empty alnum keys
    std::vector<std::string> words;  // words of the cleaned site name
};

// Never fails; a given publisher stands in where the source names none.
CitationParts make_citation_parts(const ResearchSource& source, const std::optional<std::string>& given_publisher);

// Byte ranges of " | ", " - ", " – ", " — ", "｜" and runs of three or more hyphens.
std::vector<std::pair<std::size_t, std::size_t>> separator_spans(std::string_view text);
std::optional<std::string> clean_site_name(std::string_view text);
std::vector<std::string> host_name_keys(std::string_view host);
bool is_site_name(std::string_view text, const SiteContext& site, bool phrase_mode);
bool is_generic_title(std::string_view title, const std::vector<std::string>& site_words);
std::string strip_file_extension(std::string_view text);
// "%26" and "%3D" first, then the text read as form data with names and values run together.
std::string decode_form_text(std::string_view text);
std::string percent_decode_twice(std::string_view text);
bool names_host_or_publisher(std::string_view author, std::string_view host, const std::optional<std::string>& publisher);

}  // namespace brind::search
