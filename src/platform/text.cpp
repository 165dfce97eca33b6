#include "platform/text.hpp"
#include "platform/text_clip.hpp"

#include <glib.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif
#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <limits>

namespace brind::text {
namespace {

using Unit = DecodedChar;

constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the unit at `pos` (pos < s.size()) following the well-formed byte sequences of
// the Unicode standard; an ill-formed sequence ends at the first byte that cannot continue
// it, so its maximal subpart is what it has consumed so far (at least one byte).
Unit decode_at(std::string_view s, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) return {b0, 1, true, false};
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // the range allowed for the second byte
    char32_t value;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        value = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        value = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {k_replacement_char, 1, false, false};
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (pos + i >= s.size()) return {k_replacement_char, i, false, true};
        const auto b = static_cast<unsigned char>(s[pos + i]);
        const unsigned char l = i == 1 ? lo : 0x80;
        const unsigned char h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) return {k_replacement_char, i, false, false};
        value = (value << 6) | (b & 0x3F);
    }
    return {value, i, true, false};
}

// Byte index where the prefix of whole characters ends once `fits` says no more.
template <typename Fits>
std::size_t prefix_end(std::string_view s, Fits fits) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        Unit u = decode_at(s, pos);
        if (!fits(u)) break;
        pos += u.len;
    }
    return pos;
}

}  // namespace

DecodedChar decode_char(std::string_view s, std::size_t pos) { return decode_at(s, pos); }

std::optional<char32_t> char_before(std::string_view s, std::size_t end) {
    if (end == 0 || end > s.size()) return std::nullopt;
    const std::size_t start = floor_char_boundary(s, end - 1);
    const Unit u = decode_at(s, start);
    if (!u.valid || start + u.len != end) return std::nullopt;
    return u.value;
}

std::size_t incomplete_tail(std::string_view s) {
    if (s.empty()) return 0;
    const std::size_t start = floor_char_boundary(s, s.size() - 1);
    const Unit u = decode_at(s, start);
    return u.truncated ? u.len : 0;
}

bool is_valid_utf8(std::string_view bytes) {
    constexpr std::uint64_t k_high_bits = 0x8080808080808080ull;
    for (std::size_t pos = 0; pos < bytes.size();) {
        // Plain ASCII is skipped eight bytes at a time: most text checked here is mostly ASCII.
        for (std::uint64_t word; bytes.size() - pos >= 8; pos += 8) {
            std::memcpy(&word, bytes.data() + pos, 8);
            if (word & k_high_bits) break;
        }
        if (pos == bytes.size()) break;
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        Unit u = decode_at(bytes, pos);
        if (!u.valid) return false;
        pos += u.len;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t pos = 0; pos < bytes.size();) {
        Unit u = decode_at(bytes, pos);
        if (u.valid)
            out.append(bytes.substr(pos, u.len));
        else
            out.append(k_replacement_utf8);
        pos += u.len;
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = k_replacement_char;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
    std::size_t pos = prefix_end(s, [](const Unit& u) { return u.valid && is_unicode_space(u.value); });
    return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = floor_char_boundary(s, end - 1);
        Unit u = decode_at(s, start);
        if (!u.valid || !is_unicode_space(u.value)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < s.size(); ++n) pos += decode_at(s, pos).len;
    return n;
}

std::string_view take_chars(std::string_view s, std::size_t n) {
    std::size_t taken = 0;
    return s.substr(0, prefix_end(s, [&](const Unit&) { return taken++ < n; }));
}

std::string clip_for_echo(std::string_view s, std::size_t max_chars) {
    const std::string_view kept = take_chars(s, max_chars);
    if (kept.size() == s.size()) return std::string(s);
    return std::string(kept) + "\u2026";
}

std::size_t utf16_len(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        Unit u = decode_at(s, pos);
        n += u.value > 0xFFFF ? 2 : 1;
        pos += u.len;
    }
    return n;
}

std::string_view cut_utf16(std::string_view s, std::size_t max_units) {
    std::size_t used = 0;
    return s.substr(0, prefix_end(s, [&](const Unit& u) {
                        std::size_t w = u.value > 0xFFFF ? 2 : 1;
                        if (used + w > max_units) return false;
                        used += w;
                        return true;
                    }));
}

std::size_t floor_char_boundary(std::string_view s, std::size_t index) {
    if (index >= s.size()) return s.size();
    if (!is_continuation(static_cast<unsigned char>(s[index]))) return index;
    // Every byte that is not a continuation byte starts a unit; a continuation byte belongs
    // to the unit of the nearest such byte at most three back when that unit reaches it,
    // and is a unit of its own otherwise.
    std::size_t lowest = index >= 3 ? index - 3 : 0;
    for (std::size_t p = index; p-- > lowest;) {
        if (is_continuation(static_cast<unsigned char>(s[p]))) continue;
        return p + decode_at(s, p).len > index ? p : index;
    }
    return index;
}

std::string_view cut_bytes(std::string_view s, std::size_t max_bytes) {
    return s.substr(0, floor_char_boundary(s, max_bytes));
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

namespace {
template <gchar* (*Map)(const gchar*, gssize)>
std::string glib_case_map(std::string_view s) {
    std::string valid = lossy_utf8(s);
    gchar* mapped = Map(valid.data(), static_cast<gssize>(valid.size()));
    if (!mapped) return valid;
    std::string out(mapped);
    g_free(mapped);
    return out;
}
}  // namespace

std::string unicode_lower(std::string_view s) { return glib_case_map<g_utf8_strdown>(s); }

std::string simple_case_fold(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto d = decode_char(s, i);
        append_utf8(out, static_cast<char32_t>(u_foldCase(static_cast<UChar32>(d.value), U_FOLD_CASE_DEFAULT)));
        i += d.len;
    }
    return out;
}
std::string unicode_upper(std::string_view s) { return glib_case_map<g_utf8_strup>(s); }

bool is_letter(char32_t c) { return g_unichar_isalpha(static_cast<gunichar>(c)); }
bool is_letter_or_digit(char32_t c) { return g_unichar_isalnum(static_cast<gunichar>(c)); }

bool contains_any(std::string_view s, std::span<const std::string_view> pieces) {
    for (std::string_view piece : pieces)
        if (s.find(piece) != std::string_view::npos) return true;
    return false;
}

bool is_one_of(std::string_view s, std::span<const std::string_view> words) {
    for (std::string_view word : words)
        if (s == word) return true;
    return false;
}

bool equals_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equals_ci(s.substr(0, prefix.size()), prefix);
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
    std::vector<std::string_view> out;
    if (sep.empty()) {
        out.push_back(s);
        return out;
    }
    std::size_t start = 0;
    for (std::size_t hit; (hit = s.find(sep, start)) != std::string_view::npos; start = hit + sep.size())
        out.push_back(s.substr(start, hit - start));
    out.push_back(s.substr(start));
    return out;
}

std::optional<char32_t> char_at(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return std::nullopt;
    const DecodedChar c = decode_char(s, pos);
    if (!c.valid) return std::nullopt;
    return c.value;
}

std::string_view last_chars(std::string_view s, std::size_t n) {
    const std::size_t count = char_count(s);
    if (count <= n) return s;
    return s.substr(take_chars(s, count - n).size());
}

std::pair<std::optional<std::uint32_t>, std::size_t> leading_number(std::string_view s) {
    std::size_t n = 0;
    std::uint64_t value = 0;
    bool overflow = false;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
        if (!overflow) {
            value = value * 10 + static_cast<std::uint64_t>(s[n] - '0');
            if (value > std::numeric_limits<std::uint32_t>::max()) overflow = true;
        }
        ++n;
    }
    if (n == 0 || overflow) return {std::nullopt, n};
    return {static_cast<std::uint32_t>(value), n};
}

namespace {
template <typename Part>
std::string join_parts(const std::vector<Part>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}
}  // namespace

std::string join(const std::vector<std::string>& parts, std::string_view sep) { return join_parts(parts, sep); }
std::string join(const std::vector<std::string_view>& parts, std::string_view sep) { return join_parts(parts, sep); }

std::string collapse_white_space(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pending_space = false;
    for (std::size_t pos = 0; pos < s.size();) {
        DecodedChar c = decode_char(s, pos);
        if (c.valid && is_unicode_space(c.value)) {
            pending_space = !out.empty();
        } else {
            if (pending_space) out.push_back(' ');
            pending_space = false;
            out.append(s.substr(pos, c.len));
        }
        pos += c.len;
    }
    return out;
}

namespace {
constexpr std::size_t k_slug_chars = 64;
}

std::string slugify_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c >= 'a' && c <= 'z') out.push_back(c);
        else if (c >= '0' && c <= '9') out.push_back(c);
        else if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
        // Every byte of a non-ASCII character lands here; the run still gives one "-".
        else if (!out.empty() && !out.ends_with('-')) out.push_back('-');
    }
    while (out.ends_with('-')) out.pop_back();
    if (out.size() > k_slug_chars) out.resize(k_slug_chars);  // ASCII only: bytes are characters
    while (out.ends_with('-')) out.pop_back();
    return out;
}

bool is_valid_slug_name(std::string_view name) {
    if (name.empty() || name.size() > k_slug_chars || name.front() == '-' || name.back() == '-') return false;
    if (name.find("--") != std::string_view::npos) return false;
    return std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

namespace {
char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the bytes at `at` match the lowered needle past its first byte, ASCII case ignored.
bool rest_folded_equal(const char* at, std::string_view needle) {
    for (std::size_t k = 1; k < needle.size(); ++k)
        if (fold_ascii(at[k]) != needle[k]) return false;
    return true;
}

// A letter compares with its 0x20 bit set, which only its two cases have.
char case_bit(char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? 0x20 : 0); }

#if defined(__x86_64__)
// The screen below on thirty-two starts at a time, on processors that have it (nearly every
// one in use): searching is most of what grep does once a file is read. Leaves `i` at the
// first start it did not screen.
__attribute__((target("avx2"))) std::size_t find_folded_avx2(std::string_view hay, std::string_view needle,
                                                              std::size_t& i) {
    const std::size_t n = needle.size(), last_start = hay.size() - n;
    const __m256i first_v = _mm256_set1_epi8(needle[0]), first_bit = _mm256_set1_epi8(case_bit(needle[0]));
    const __m256i last_v = _mm256_set1_epi8(needle[n - 1]), last_bit = _mm256_set1_epi8(case_bit(needle[n - 1]));
    for (; i + 31 <= last_start; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay.data() + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay.data() + i + n - 1));
        const __m256i both = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, first_bit), first_v),
                                              _mm256_cmpeq_epi8(_mm256_or_si256(b, last_bit), last_v));
        for (auto bits = static_cast<unsigned>(_mm256_movemask_epi8(both)); bits; bits &= bits - 1) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(bits));
            if (rest_folded_equal(hay.data() + at, needle)) return at;
        }
    }
    return std::string_view::npos;
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif
}  // namespace

std::size_t find_ascii_folded(std::string_view hay, std::string_view needle) {
    if (needle.empty()) return 0;
    if (needle.size() > hay.size()) return std::string_view::npos;
    const std::size_t n = needle.size();
    const std::size_t last_start = hay.size() - n;
    std::size_t i = 0;
#if defined(__x86_64__)
    if (has_avx2())
        if (const std::size_t at = find_folded_avx2(hay, needle, i); at != std::string_view::npos) return at;
#endif
#ifdef __SSE2__
    // Sixteen starts at a time are screened by the needle's first and last bytes. A screen on
    // two bytes far apart lets through far fewer starts than one on the first byte alone.
    const __m128i first_v = _mm_set1_epi8(needle[0]), first_bit = _mm_set1_epi8(case_bit(needle[0]));
    const __m128i last_v = _mm_set1_epi8(needle[n - 1]), last_bit = _mm_set1_epi8(case_bit(needle[n - 1]));
    for (; i + 15 <= last_start; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i + n - 1));
        const __m128i both = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, first_bit), first_v),
                                           _mm_cmpeq_epi8(_mm_or_si128(b, last_bit), last_v));
        for (auto bits = static_cast<unsigned>(_mm_movemask_epi8(both)); bits; bits &= bits - 1) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(bits));
            if (rest_folded_equal(hay.data() + at, needle)) return at;
        }
    }
#endif
    for (; i <= last_start; ++i)
        if (fold_ascii(hay[i]) == needle[0] && rest_folded_equal(hay.data() + i, needle)) return i;
    return std::string_view::npos;
}

}  // namespace brind::text
