#pragma once
// The result pages of Bing and DuckDuckGo cut into result items by plain substring markers,
// not by an HTML parser: the markers the engines write around every organic result are all
// the parsers look at. Adverts and results without an http or https address are left out;
// a page they do not recognise gives an empty list.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brind::search {

// Result items ({"snippet", "title", "url"} objects) in page order, at most `limit`.
nlohmann::json parse_bing_results(std::string_view page, std::size_t limit);
nlohmann::json parse_duckduckgo_results(std::string_view page, std::size_t limit);

// The value of the first "`name`=" in a start tag's text (a longer attribute name that ends
// in `name` matches too); quoted up to the same quote, else up to the next space.
std::optional<std::string> tag_attribute_value(std::string_view tag, std::string_view name);

// The address inside a Bing tracking link: its first "u=" parameter, "a1" and base64url.
std::optional<std::string> unwrap_bing_link(std::string_view link);
// The address in the "uddg" parameter of a DuckDuckGo redirect link.
std::optional<std::string> unwrap_duckduckgo_link(std::string_view link);
// "+" as a space and "%XX" as its byte, then lossy UTF-8.
std::string decode_percent_plus(std::string_view value);

}  // namespace brind::search
