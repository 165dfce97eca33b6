#pragma once
// The JSON edge of the program, on nlohmann/json.
//
// Reading is strict: a duplicate key or text after the value is refused, integers stay
// integers (number_unsigned / number_integer) and anything with a fraction or an exponent is
// a float. Parse errors read like "expected value at line 1 column 1" and carry the position
// where the reader stopped.
//
// The typed readers turn a JSON value into a C++ value or into the exact sentence the page
// and the model see for a mismatch: "invalid type: string \"abc\", expected a boolean",
// "invalid value: integer `-1`, expected u16".
//
// Writing never throws: invalid UTF-8 inside strings is replaced by U+FFFD.

#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brind::json {

// Parse one JSON document. White space around the value is allowed; nothing else is.
Result<nlohmann::json> parse_strict(std::string_view text);
// The same, keeping the members of every object in the order they were written.
Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text);

// The lexing under parse_strict, for readers that walk a document without building a value.
// Each function reads one token that begins at `at` and moves `at` past it. Whatever it
// refuses, parse_strict refuses at the same place for the same reason: the error's `what` is
// the start of the parse error's text ("invalid escape") and its `at` the byte offset the
// error's line and column are counted to.
struct LexError {
    std::string_view what;
    std::size_t at = 0;
};
template <typename T>
using Lexed = std::expected<T, LexError>;

// The offset of the first byte from `at` on that is not JSON white space (or the end).
std::size_t skip_space(std::string_view text, std::size_t at);
// The offset of the first byte from `at` on that a string cannot hold as it stands: a quote, a
// backslash, a control character or any byte of a multi-byte character (or the end). Nearly
// all string text is plain ASCII, so it is looked at eight bytes at a time.
inline std::size_t plain_string_end(std::string_view text, std::size_t at) {
    const auto stops = [](unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; };
#if defined(__SSE2__)
    // Sixteen at a time: as signed bytes, those of 0x80 and above are negative, so one
    // "less than 0x20" finds them and the control characters together.
    const __m128i quote16 = _mm_set1_epi8('"');
    const __m128i backslash16 = _mm_set1_epi8('\\');
    const __m128i space16 = _mm_set1_epi8(0x20);
    for (; at + 16 <= text.size(); at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
        const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote16), _mm_cmpeq_epi8(bytes, backslash16)),
                                          _mm_cmplt_epi8(bytes, space16));
        if (const int mask = _mm_movemask_epi8(hits)) return at + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t highs = 0x8080808080808080ULL;
        for (; at + 8 <= text.size(); at += 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + at, sizeof word);
            const std::uint64_t quote = word ^ (ones * '"');
            const std::uint64_t backslash = word ^ (ones * '\\');
            // A byte's high bit is set for a zero byte of `quote` or `backslash`, a byte below
            // 0x20, or a byte of 0x80 and above. Borrows can only mark bytes above a true
            // match, so the lowest mark is always a true one.
            const std::uint64_t marks =
                (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((word - ones * 0x20) & ~word) | word) &
                highs;
            if (marks) return at + static_cast<std::size_t>(std::countr_zero(marks) / 8);
        }
    }
    while (at < text.size() && !stops(static_cast<unsigned char>(text[at]))) ++at;
    return at;
}
// The string whose opening quote is at `at`, unescaped. The value is a view of `text` when the
// string has no escape, otherwise of `buffer`, which then holds it; either stays valid as long
// as both do and `buffer` is not changed.
Lexed<std::string_view> lex_string(std::string_view text, std::size_t& at, std::string& buffer);
// The escape whose backslash is at `at`, decoded and appended to `out` (a surrogate pair as
// its one character, in UTF-8); `at` moves past it. Refusals are lex_string's: a lone
// surrogate, a letter that names no escape, fewer than four hex digits, the text ending.
// A reader that sees the text in pieces can hand it k_longest_escape bytes (or all that is
// left) and take the answer as final.
inline constexpr std::size_t k_longest_escape = 12;  // "\uD83D\uDE00"
Lexed<void> lex_escape(std::string_view text, std::size_t& at, std::string& out);
// The literal `word` ("null", "true" or "false") at `at`.
Lexed<void> lex_literal(std::string_view text, std::size_t& at, std::string_view word);
// The number at `at`, as parse_strict keeps it: an integer that fits 64 bits stays an integer
// (unsigned unless negative), anything else is a double; one too large for a double is refused.
using Number = std::variant<std::uint64_t, std::int64_t, double>;
Lexed<Number> lex_number(std::string_view text, std::size_t& at);
// Reads one value from `at` (white space before it allowed) exactly as parse_strict would, a
// key given twice included, without building it, and returns the offset just past it.
// `depth` is how many arrays and objects already hold the value: the nesting limit counts
// them too. The error is parse_strict's own text and position.
Result<std::size_t> skip_value(std::string_view text, std::size_t at, int depth = 0);

// How a value is named inside a mismatch message: `string "a\"b"`, ``integer `-5` ``,
// ``floating point `2.0` ``, ``boolean `true` ``, `null`, `sequence`, `map`.
std::string describe_found(const nlohmann::json& found);
// A float written the way the messages show it: 1.5 -> "1.5", 2.0 -> "2.0", 1e300 -> "1e300".
std::string format_float(double value);

// "invalid type: {found}, expected {expected}"
Error invalid_type(const nlohmann::json& found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
Error invalid_value(const nlohmann::json& found, std::string_view expected);
// "missing field `{key}`"
Error missing_field(std::string_view key);
// "invalid length {n}, expected {expected}"
Error invalid_length(std::size_t n, std::string_view expected);

// Typed readers. The unsigned and signed readers accept JSON integers within the width
// (a float, even 2.0, is the wrong type); read_f64 accepts any number.
Result<std::string> read_string(const nlohmann::json& value);
Result<bool> read_bool(const nlohmann::json& value);
Result<std::uint8_t> read_u8(const nlohmann::json& value);
Result<std::uint16_t> read_u16(const nlohmann::json& value);
Result<std::uint32_t> read_u32(const nlohmann::json& value);
Result<std::uint64_t> read_u64(const nlohmann::json& value);
Result<std::int64_t> read_i64(const nlohmann::json& value);
Result<double> read_f64(const nlohmann::json& value);
// An array of strings; a bad element gives that element's own message.
Result<std::vector<std::string>> read_string_list(const nlohmann::json& value);
// A string, or none for null.
Result<std::optional<std::string>> read_optional_string(const nlohmann::json& value);

// The member with this key of an object; nullptr when it has none or `object` is no object.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
// That member's string; nullptr when it is missing or not a string.
const std::string* string_member(const nlohmann::json& object, std::string_view key);
// That member's string, or "" when it is missing or not a string.
std::string text_member(const nlohmann::json& object, std::string_view key);
// An object standing for the record `record_name`; anything else is
// "invalid type: ..., expected struct {record_name}".
Result<const nlohmann::json*> read_object(const nlohmann::json& value, std::string_view record_name);
// Any object ("a map").
Result<const nlohmann::json*> read_map(const nlohmann::json& value);

// Reads the members of one record by key.
//   auto rec = TRY(RecordReader::open(arg, "ProjectPrefs"));
//   bool verify = TRY(rec.or_default("verify", read_bool, false));
//   auto test = TRY(rec.optional("testCommand", read_string));
//   auto path = TRY(rec.required("path", read_string));
// A required member that is missing is "missing field `{key}`"; an optional one is absent when
// missing or null; a defaulted one takes the default only when missing (null is read as
// null, which most readers refuse). Members that name no field are ignored.
class RecordReader {
public:
    template <typename T>
    using Reader = Result<T> (*)(const nlohmann::json&);

    static Result<RecordReader> open(const nlohmann::json& value, std::string_view record_name);

    // The member with this key, or nullptr.
    const nlohmann::json* find(std::string_view key) const;
    bool has(std::string_view key) const { return find(key) != nullptr; }

    template <typename T>
    Result<T> required(std::string_view key, Reader<T> read) const {
        const nlohmann::json* v = find(key);
        if (!v) return std::unexpected(missing_field(key));
        return read(*v);
    }
    template <typename T>
    Result<T> or_default(std::string_view key, Reader<T> read, T fallback) const {
        const nlohmann::json* v = find(key);
        if (!v) return fallback;
        return read(*v);
    }
    template <typename T>
    Result<std::optional<T>> optional(std::string_view key, Reader<T> read) const {
        const nlohmann::json* v = find(key);
        if (!v || is_null(*v)) return std::optional<T>();
        auto r = read(*v);
        if (!r) return std::unexpected(std::move(r).error());
        return std::optional<T>(std::move(*r));
    }

private:
    explicit RecordReader(const nlohmann::json* object) : object_(object) {}
    static bool is_null(const nlohmann::json& v);
    const nlohmann::json* object_;
};

// Output. Maps (nlohmann::json) have their keys in byte order, records (ordered_json) in
// their declared order. Compact has no white space; pretty indents by two spaces.
std::string to_compact(const nlohmann::json& value);
std::string to_pretty(const nlohmann::json& value);
std::string to_compact(const nlohmann::ordered_json& value);
std::string to_pretty(const nlohmann::ordered_json& value);

}  // namespace brind::json
