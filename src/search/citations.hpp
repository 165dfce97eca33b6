#pragma once
// Citation text in the four styles: the in-text citation of a group of source markers, the
// author element, the reference entry of a source and the numbered IEEE entry, and the keys
// the citations and the reference list are ordered by. All of it is Markdown: italics in
// single asterisks, plain double quotes, en dashes in IEEE number ranges.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/author_names.hpp"
#include "search/research_options.hpp"
#include "search/research_sources.hpp"
#include "search/research_stream.hpp"

namespace brind::search {

// Turns the stream's pending ids into one citation appended to `out` and records what was
// cited; a group naming no known source leaves nothing, and takes the blanks before it.
void render_in_text_citation(ResearchStream& stream, std::string& out);

std::string format_reference_entry(const ResearchSource& source, CitationStyle style);

// Walks `cited_order` from `position` (which it advances) and gives the next "[n] entry".
std::optional<std::string> next_numbered_reference(const std::vector<std::string>& cited_order, std::size_t& position,
                                                   const std::vector<ResearchSource>& sources, CitationStyle style);

std::string format_author_list(const AuthorSet& authors, CitationStyle list_style);
std::string format_in_text_author(const AuthorSet& authors, CitationStyle style);

std::string title_sort_key(std::string_view text);
std::string with_terminal_period(std::string_view text);
std::string quoted_title(std::string_view text);
// The first five words, trailing punctuation removed.
std::string short_title(std::string_view title);

// The address printed in entries: the url up to its first "#".
std::string reference_address(std::string_view url);

}  // namespace brind::search
