#pragma once
// Internal to the URL parser: the percent-encode sets and percent-decoding.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace brind::url::detail {

// Each set is one bit of a byte's entry in k_encode_table. Every set holds the C0 controls
// and every byte above 0x7E, so UTF-8 text is encoded byte by byte.
enum EncodeSet : std::uint8_t {
    c0_control_set = 1 << 0,
    fragment_set = 1 << 1,
    query_set = 1 << 2,
    special_query_set = 1 << 3,
    path_set = 1 << 4,
    userinfo_set = 1 << 5,
};

constexpr std::array<std::uint8_t, 256> make_encode_table() {
    std::array<std::uint8_t, 256> t{};
    const auto add = [&t](std::string_view chars, std::uint8_t sets) {
        for (char c : chars) t[static_cast<unsigned char>(c)] |= sets;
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
    return t;
}

inline constexpr std::array<std::uint8_t, 256> k_encode_table = make_encode_table();

constexpr bool in_set(unsigned char b, EncodeSet set) { return (k_encode_table[b] & set) != 0; }

inline void append_percent_encoded_byte(std::string& out, unsigned char b) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    const char enc[3] = {'%', k_hex[b >> 4], k_hex[b & 0xF]};
    out.append(enc, 3);
}

// Appends the bytes of `in` from `from` up to the first one for which `stop` holds (or its
// end), each byte of `set` written as %XX, and returns where it stopped. Runs of bytes that
// stay as they are go in whole.
template <typename Stop>
inline std::size_t append_encoded_until(std::string& out, std::string_view in, std::size_t from,
                                        EncodeSet set, Stop stop) {
    const char* const data = in.data();
    const std::size_t n = in.size();
    std::size_t run = from;  // start of the bytes that are copied unchanged
    std::size_t i = from;
    for (; i < n; ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        if (stop(b)) break;
        if (!in_set(b, set)) continue;
        out.append(data + run, i - run);
        append_percent_encoded_byte(out, b);
        run = i + 1;
    }
    out.append(data + run, i - run);
    return i;
}

// Appends `bytes` to `out`, each byte of `set` written as %XX.
inline void append_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
    append_encoded_until(out, bytes, 0, set, [](unsigned char) { return false; });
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
