#pragma once
// Text helpers shared by every module. Strings are UTF-8 bytes; where the bytes are not
// valid UTF-8, each maximal invalid subpart (the Unicode "maximal subpart" rule) counts as
// one character, the one that lossy_utf8 turns into U+FFFD. Cuts never split a character.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brind::text {

inline constexpr char32_t k_replacement_char = U'\uFFFD';
inline constexpr std::string_view k_replacement_utf8 = "\xEF\xBF\xBD";

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// One decoded unit of a text: a character, or a maximal invalid subpart (`valid` false, the
// value U+FFFD). `truncated` marks an invalid subpart that is only cut short by the end of
// the text: the bytes that complete it may still come.
struct DecodedChar {
    char32_t value;
    std::size_t len;
    bool valid;
    bool truncated;
};

// The unit that starts at byte `pos` (pos < s.size()).
DecodedChar decode_char(std::string_view s, std::size_t pos);

// The character that ends just before byte `end`; none at the start of the text or when the
// unit there is not a well-formed character.
std::optional<char32_t> char_before(std::string_view s, std::size_t end);
// The character that starts at byte `pos`; none at or past the end or when the unit there is
// not a well-formed character.
std::optional<char32_t> char_at(std::string_view s, std::size_t pos);

// How many bytes at the end of `s` begin a character whose remaining bytes are still to come
// (0 when the text ends on a whole character, or on bytes that no further byte can mend).
std::size_t incomplete_tail(std::string_view s);

// `bytes` with every maximal invalid subpart replaced by one U+FFFD; valid text unchanged.
std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 form of `c` (a surrogate or a value above U+10FFFF appends U+FFFD).
void append_utf8(std::string& out, char32_t c);

// Unicode White_Space: U+0009-000D, 0020, 0085, 00A0, 1680, 2000-200A, 2028, 2029, 202F,
// 205F, 3000.
bool is_unicode_space(char32_t c);

// The text without Unicode white space at both ends, at the start, or at the end.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Number of characters (Unicode scalar values).
std::size_t char_count(std::string_view s);
// The first `n` characters (all of `s` when it has fewer).
std::string_view take_chars(std::string_view s, std::size_t n);
// The last `n` characters (all of `s` when it has fewer).
std::string_view last_chars(std::string_view s, std::size_t n);

// Length in UTF-16 code units (characters above U+FFFF count two).
std::size_t utf16_len(std::string_view s);
// The longest prefix of whole characters that is at most `max_units` UTF-16 units long.
std::string_view cut_utf16(std::string_view s, std::size_t max_units);
// The longest prefix of whole characters that is at most `max_bytes` bytes long.
std::string_view cut_bytes(std::string_view s, std::size_t max_bytes);
// The largest character boundary not after `index` (s.size() when index is beyond the end).
std::size_t floor_char_boundary(std::string_view s, std::size_t index);

// ASCII letters changed, every other byte kept.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// The first byte offset at which `needle` occurs in `haystack` with ASCII letters folded;
// npos when it does not. `needle` must already be ASCII-lower-cased.
std::size_t find_ascii_folded(std::string_view haystack, std::string_view needle);
// Full Unicode case mapping ("İ" becomes "i̇", a final sigma becomes "ς", "ẞ" becomes "ß").
// Invalid UTF-8 is replaced first, as by lossy_utf8.
std::string unicode_lower(std::string_view s);
std::string unicode_upper(std::string_view s);
// Unicode simple case folding, one character for one ("K" and the Kelvin sign both become
// "k", "Ж" becomes "ж"): the form in which two names are compared without regard to case.
// Invalid UTF-8 is replaced first, as by lossy_utf8.
std::string simple_case_fold(std::string_view s);

// Unicode letter classes (GLib's tables): a letter is any of the general categories L*, a
// digit a decimal digit (Nd).
bool is_letter(char32_t c);
bool is_letter_or_digit(char32_t c);

// Whether `s` holds any of `pieces`, compared byte for byte.
bool contains_any(std::string_view s, std::span<const std::string_view> pieces);
inline bool contains_any(std::string_view s, std::initializer_list<std::string_view> pieces) {
    return contains_any(s, std::span<const std::string_view>(pieces.begin(), pieces.size()));
}
// Whether `s` is exactly one of `words`.
bool is_one_of(std::string_view s, std::span<const std::string_view> words);
inline bool is_one_of(std::string_view s, std::initializer_list<std::string_view> words) {
    return is_one_of(s, std::span<const std::string_view>(words.begin(), words.size()));
}
inline bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The leading ASCII digits of `s` as a 32-bit number (none when there are none or it does not
// fit), and how many bytes the run takes.
std::pair<std::optional<std::uint32_t>, std::size_t> leading_number(std::string_view s);

// ASCII case-insensitive comparisons.
bool equals_ci(std::string_view a, std::string_view b);
bool starts_with_ci(std::string_view s, std::string_view prefix);

// The pieces between each occurrence of `sep` (non-empty); "" gives one empty piece.
std::vector<std::string_view> split(std::string_view s, std::string_view sep);

// The parts with `sep` between each two; no parts give "".
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string join(const std::vector<std::string_view>& parts, std::string_view sep);

// The pieces of `s` between runs of Unicode white space, joined with one space: no white
// space left at either end, newlines and tabs become single spaces. Other bytes are kept.
std::string collapse_white_space(std::string_view s);

// A name made into a slug: ASCII letters lower-cased and digits kept, every run of anything
// else one "-", no "-" at either end, at most 64 characters. "Brand Landing Page!" gives
// "brand-landing-page", "___" gives "".
std::string slugify_name(std::string_view name);

// 1 to 64 characters of a-z, 0-9 and "-", neither first nor last a "-", and no "--".
bool is_valid_slug_name(std::string_view name);

}  // namespace brind::text
