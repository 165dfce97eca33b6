#pragma once
// Who wrote a page, when, and on what site: read from the meta tags publishers put in their
// pages and from embedded JSON-LD, by a fixed priority list of places per field (first found
// wins, values taken as written), then cleaned for the citations.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace brind::search {

struct PageMeta {
    std::vector<std::string> authors;
    std::optional<std::string> date;
    std::optional<std::string> site;
    bool operator==(const PageMeta&) const = default;
};

// One meta tag: the key (its name, else its property, trimmed and ASCII-lower-cased) and its
// content with references decoded.
struct MetaPair {
    std::string key;
    std::string value;
};

// How many attributes of one tag are looked at.
inline constexpr std::size_t k_tag_attributes_read = 50;
// How deep a JSON-LD document may nest.
inline constexpr int k_jsonld_depth = 128;

// The record from the page's meta pairs and JSON-LD documents, in page order.
PageMeta page_meta_from(const std::vector<MetaPair>& pairs, const std::vector<nlohmann::json>& documents);

// At most 20 authors (the first 19 and the last), every field through clean_meta_field.
PageMeta finalize_page_meta(PageMeta meta);
// White space joined, cut to 300 characters, trimmed at the end; nothing when empty.
std::optional<std::string> clean_meta_field(std::string_view text);
// White space joined; nothing when empty or an http(s) address (a profile link is no name).
std::optional<std::string> clean_meta_value(std::string_view text);
std::string cut_to_300_chars(std::string_view text);

std::vector<std::string> meta_values(const std::vector<MetaPair>& pairs, std::string_view key);
std::vector<std::string> jsonld_values(const std::vector<nlohmann::json>& documents, std::string_view member);
// An array's nodes in order; an object, then the nodes of its @graph.
std::vector<const nlohmann::json*> jsonld_nodes(const nlohmann::json& value);
std::vector<std::string> jsonld_names(const nlohmann::json& value);

// The JSON-LD document in a script body, when it parses (strictly, nesting limited).
std::optional<nlohmann::json> parse_jsonld(std::string_view body);

}  // namespace brind::search
