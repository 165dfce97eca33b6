#pragma once
// The character classes and small text keys the citation code compares names with. Letters
// are the ASCII letters and, from U+00AA on, the characters with the Unicode Alphabetic
// property; case is the ASCII case or the Uppercase / Lowercase properties. Lower-casing is
// the full Unicode mapping of the platform text module.

#include <string>
#include <string_view>
#include <vector>

namespace brind::search {

bool is_citation_letter(char32_t c);
// A letter or a digit (ASCII digits, and from U+00AA on the Unicode Numeric property).
bool is_citation_alnum(char32_t c);
bool is_citation_upper(char32_t c);
bool is_citation_lower(char32_t c);

// The letters and digits of `s`, lower-cased; everything else dropped.
std::string alnum_key(std::string_view s);
// The pieces of `s` between characters that are neither letters nor digits, lower-cased.
std::vector<std::string> text_words(std::string_view s);
// The pieces of `s` between runs of Unicode white space.
std::vector<std::string_view> space_words(std::string_view s);
// Both trimmed and lower-cased, then equal.
bool same_text_ignoring_case(std::string_view a, std::string_view b);

bool has_lower_letter(std::string_view s);
bool has_upper_letter(std::string_view s);
bool has_ascii_digit(std::string_view s);
bool has_white_space(std::string_view s);
// `s` without the characters at both ends that are neither letters nor digits.
std::string_view trim_non_alnum_ends(std::string_view s);
// Removes the spaces and tabs at the end of `out`.
void trim_end_blanks(std::string& out);
// Number of letters in `s`.
std::size_t letter_count(std::string_view s);
// The first character of `s` (U+FFFD for an invalid unit), or 0 for an empty text.
char32_t first_char(std::string_view s);
// Whether `words` occur, in order and next to each other, in `in`.
bool contains_word_run(const std::vector<std::string>& in, const std::vector<std::string>& words);

// Calls `f(c, piece)` for each character of `s`, where `piece` is its bytes.
template <typename F>
void for_each_char(std::string_view s, F&& f);

}  // namespace brind::search

#include "platform/text.hpp"

template <typename F>
void brind::search::for_each_char(std::string_view s, F&& f) {
    for (std::size_t i = 0; i < s.size();) {
        const text::DecodedChar d = text::decode_char(s, i);
        f(d.value, s.substr(i, d.len));
        i += d.len;
    }
}
