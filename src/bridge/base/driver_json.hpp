#pragma once
// The reading kit every protocol driver reads its child's lines with. Nothing here throws: a
// value of the wrong type reads as absent, or as the fallback the caller names.
//
//   auto message = parse_driver_line(line);          // once per line
//   if (!message) return {};
//   std::string text = string_or(find_path(*message, "params.update.text"));
//   std::uint64_t tokens = count_or(find_path(*message, "usage.input_tokens"), 0);
//
// Drivers lower-case with text::ascii_lower and trim with text::trim (Unicode White_Space),
// re-exported here so that every driver uses the same two.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/text.hpp"

namespace brind::bridge {

using text::ascii_lower;
using text::trim;

// One line of the child's output as a JSON value: invalid UTF-8 is replaced first, then the
// line is read once by the strict reader (a duplicate key, or text after the value, is not
// JSON). None when the line is not one JSON value.
std::optional<nlohmann::json> parse_driver_line(std::string_view line);

// The value at a dotted path of object members ("result.usage.input_tokens"); nullptr when
// a step is missing or not an object. The empty path is the value itself.
const nlohmann::json* find_path(const nlohmann::json& root, std::string_view dotted);
// The member `key` of an object; nullptr when it has none or is no object.
const nlohmann::json* find_member(const nlohmann::json& object, std::string_view key);

// The text of a string value, else `fallback` (for nullptr, null and every other type too).
std::string string_or(const nlohmann::json* value, std::string_view fallback = {});
// The string itself, or nullptr: for callers that tell "no text" from "empty text".
const std::string* string_of(const nlohmann::json* value);
// A count: a JSON integer that is not negative. A float is never a count, whatever its value
// (-32000.0, 2.5 and 18446744073709551616 are not counts).
std::optional<std::uint64_t> count_of(const nlohmann::json* value);
std::uint64_t count_or(const nlohmann::json* value, std::uint64_t fallback);
// A flag: true or false, else none.
std::optional<bool> flag_of(const nlohmann::json* value);

// Whether `phrase` stands in `text` as words of their own: the characters just before and
// after it (when there are any) are neither letters nor digits. "unauthorized" is not in
// "unauthorizedness", "/login" is not in "/usr/bin/login".
bool contains_word(std::string_view text, std::string_view phrase);

// The summary line of a tool's output: the first line (split at "\n") that is not blank,
// trimmed, cut to its first 120 characters; empty when every line is blank.
inline constexpr std::size_t k_summary_chars = 120;
std::string summary_line(std::string_view text);

}  // namespace brind::bridge
