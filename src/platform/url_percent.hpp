#pragma once
// Internal to the URL parser: the percent-encode sets, the delimiters that runs of input end
// at, and percent-decoding.

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brind::url::detail {

// Each set is one bit of a byte's entry in k_byte_classes. Every set holds the C0 controls
// and every byte above 0x7E, so UTF-8 text is encoded byte by byte.
enum EncodeSet : std::uint8_t {
    c0_control_set = 1 << 0,
    fragment_set = 1 << 1,
    query_set = 1 << 2,
    special_query_set = 1 << 3,
    path_set = 1 << 4,
    userinfo_set = 1 << 5,
};

// The delimiters the parser's states stop at, one bit each in the high byte of a byte's
// entry in k_byte_classes.
enum Delimiter : std::uint8_t {
    d_slash = 1 << 0,
    d_backslash = 1 << 1,  // a slash only in special URLs
    d_query = 1 << 2,
    d_fragment = 1 << 3,
    d_colon = 1 << 4,
    d_bracket = 1 << 5,
    d_space = 1 << 6,
    d_at = 1 << 7,
};

// For each byte, its encode sets in the low byte and its delimiters in the high one, so a
// scan tests both with one look-up.
constexpr std::array<std::uint16_t, 256> make_byte_classes() {
    std::array<std::uint16_t, 256> t{};
    const auto add = [&t](std::string_view chars, std::uint16_t classes) {
        for (char c : chars) t[static_cast<unsigned char>(c)] |= classes;
    };
    constexpr std::uint8_t all = c0_control_set | fragment_set | query_set | special_query_set |
                                 path_set | userinfo_set;
    for (int b = 0; b < 0x20; ++b) t[b] = all;
    for (int b = 0x7F; b < 0x100; ++b) t[b] = all;
    // The query set and everything built on it.
    add(" \"#<>", query_set | special_query_set | path_set | userinfo_set);
    add("'", special_query_set);
    add("?^`{}", path_set | userinfo_set);
    add("/:;=@[\\]|", userinfo_set);
    // The fragment set is the C0 control set and these; it is not a subset of the others.
    add(" \"<>`", fragment_set);
    const auto delimiter = [&add](std::string_view chars, Delimiter d) {
        add(chars, static_cast<std::uint16_t>(d << 8));
    };
    delimiter("/", d_slash);
    delimiter("\\", d_backslash);
    delimiter("?", d_query);
    delimiter("#", d_fragment);
    delimiter(":", d_colon);
    delimiter("[]", d_bracket);
    delimiter(" ", d_space);
    delimiter("@", d_at);
    return t;
}

inline constexpr std::array<std::uint16_t, 256> k_byte_classes = make_byte_classes();

constexpr bool in_set(unsigned char b, EncodeSet set) { return (k_byte_classes[b] & set) != 0; }

// The printable bytes (space to '~') whose entry in k_byte_classes meets `mask`.
template <std::uint16_t Mask>
constexpr auto printable_bytes_of() {
    constexpr std::size_t count = [] {
        std::size_t n = 0;
        for (int b = 0x20; b < 0x7F; ++b) n += (k_byte_classes[b] & Mask) != 0;
        return n;
    }();
    std::array<char, count> out{};
    std::size_t k = 0;
    for (int b = 0x20; b < 0x7F; ++b)
        if ((k_byte_classes[b] & Mask) != 0) out[k++] = static_cast<char>(b);
    return out;
}

#if defined(__SSE2__)
// One bit for each of the 16 bytes at `p` whose entry meets `Mask`.
template <std::uint16_t Mask>
inline unsigned block_matches(const char* p) {
    static constexpr auto printable = printable_bytes_of<Mask>();
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_setzero_si128();
    if constexpr ((Mask & 0xFF) != 0) {
        // Every encode set holds the controls, 0x7F and the bytes above, which compare below
        // 0x20 as signed bytes.
        hit = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                           _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
    }
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(printable[I])))), ...);
    }(std::make_index_sequence<printable.size()>{});
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The first position from `from` on whose byte's entry meets `Mask`, or the end of `in`;
// sixteen bytes at a time where the processor allows.
template <std::uint16_t Mask>
inline std::size_t find_class(std::string_view in, std::size_t from) {
#if defined(__SSE2__)
    if (in.size() >= 16) {
        for (; from + 16 <= in.size(); from += 16)
            if (const unsigned bits = block_matches<Mask>(in.data() + from); bits != 0)
                return from + static_cast<std::size_t>(std::countr_zero(bits));
        if (from >= in.size()) return in.size();
        // The last sixteen bytes, without those before `from`.
        const std::size_t last = in.size() - 16;
        const unsigned bits = block_matches<Mask>(in.data() + last) >> (from - last);
        return bits != 0 ? from + static_cast<std::size_t>(std::countr_zero(bits)) : in.size();
    }
#endif
    while (from < in.size() && (k_byte_classes[static_cast<unsigned char>(in[from])] & Mask) == 0)
        ++from;
    return from;
}

// The first position from `from` on whose byte is one of `Delimiters`, or the end of `in`.
template <std::uint8_t Delimiters>
inline std::size_t find_delimiter(std::string_view in, std::size_t from) {
    return find_class<static_cast<std::uint16_t>(Delimiters << 8)>(in, from);
}

inline void append_percent_encoded_byte(std::string& out, unsigned char b) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    const char enc[3] = {'%', k_hex[b >> 4], k_hex[b & 0xF]};
    out.append(enc, 3);
}

// Appends the bytes of `in` from `from` up to the first of `Delimiters` (or its end), each
// byte of `Set` written as %XX, and returns where it stopped. Runs of bytes that stay as they
// are go in whole.
template <EncodeSet Set, std::uint8_t Delimiters = 0>
inline std::size_t append_encoded_until(std::string& out, std::string_view in, std::size_t from) {
    constexpr auto mask = static_cast<std::uint16_t>(Set | Delimiters << 8);
    std::size_t run = from;  // start of the bytes that are copied unchanged
    for (std::size_t i = from;; ++i) {
        i = find_class<mask>(in, i);
        out.append(in.data() + run, i - run);
        if (i == in.size()) return i;
        const auto b = static_cast<unsigned char>(in[i]);
        if ((k_byte_classes[b] & (Delimiters << 8)) != 0) return i;
        append_percent_encoded_byte(out, b);
        run = i + 1;
    }
}

// Appends `bytes` to `out`, each byte of `Set` written as %XX.
template <EncodeSet Set>
inline void append_encoded(std::string& out, std::string_view bytes) {
    append_encoded_until<Set>(out, bytes, 0);
}

constexpr int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%41" becomes "A"; a '%' not followed by two hex digits stays as it is.
inline std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size()) {
            const int hi = hex_value(static_cast<unsigned char>(in[i + 1]));
            const int lo = hex_value(static_cast<unsigned char>(in[i + 2]));
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(in[i]);
    }
    return out;
}

}  // namespace brind::url::detail
