#pragma once
// The state of the citation filter over one streamed research answer: the sources the
// reference list names, what has been cited, and the bounded buffers of text held back
// while it may still be a marker, a references heading or trailing white space.

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "search/author_names.hpp"
#include "search/research_options.hpp"
#include "search/research_sources.hpp"

namespace brind::search {

inline constexpr std::size_t k_marker_max_bytes = 96;
inline constexpr std::size_t k_marker_tail_max_chars = 24;
inline constexpr std::size_t k_held_line_max_bytes = 64;

struct ResearchStream {
    std::vector<ResearchSource> sources;  // in reference-list order
    // What the citations read of each source, worked out once when the report is prepared,
    // index for index with `sources`; empty when the sources were put in some other way.
    std::vector<SourceCitation> citations;
    std::vector<std::string> cited_order;  // ids in order of first citation
    std::set<std::string> cited_set;
    std::string held_line;
    std::string marker;
    std::vector<std::string> pending_ids;
    std::string held_tail;
    std::string emitted;
    // Bytes of a character cut by the end of a chunk, completed by the next one.
    std::string partial_char;
    bool enabled = false;
    bool at_line_start = false;
    bool dropping = false;
    CitationStyle style = CitationStyle::apa;

    bool operator==(const ResearchStream&) const = default;
};

}  // namespace brind::search
