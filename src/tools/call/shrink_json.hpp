#pragma once
// Shortening large JSON values for reading: the bulk of a big tool result sits in a few long
// strings (page text, file contents, logs), so those are cut to their beginning and end while
// the structure, the numbers, the short strings and the values that identify something stay.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brind::tools {

// The value stored under one of these keys is copied whole, at any depth below it.
inline constexpr std::string_view k_shrink_protected_keys[] = {"to", "url", "href", "link", "path", "from"};

// A copy of `value` in which every string longer than `limit` characters (Unicode scalar
// values) becomes its head, the marker "\n... ({n} characters cut here) ...\n" and its tail,
// cut at line feeds where that keeps enough of either end. Never fails.
nlohmann::json shrink_json(const nlohmann::json& value, std::size_t limit);

// The length in characters of the longest string that shrink_json may cut (those under a
// protected key do not count); a limit at or above it leaves the value as it is.
std::size_t longest_shrinkable_string(const nlohmann::json& value);

// The string rule alone.
std::string shrink_text(std::string_view text, std::size_t limit);

}  // namespace brind::tools
