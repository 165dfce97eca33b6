#include "platform/base64.hpp"

#include <cstdint>

namespace brind::base64 {
namespace {

constexpr char k_standard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char k_url_safe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string encode_with(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (left > 1) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        if (left > 2) v |= std::uint8_t(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (left > 1) out += alphabet[(v >> 6) & 63];
        else if (pad) out += '=';
        if (left > 2) out += alphabet[v & 63];
        else if (pad) out += '=';
    }
    return out;
}

}  // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, k_standard, true); }
std::string encode_url(std::string_view bytes) { return encode_with(bytes, k_url_safe, false); }

Result<std::string> decode_strict(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return fail("not base64");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return fail("not base64");
            v[k] = value_of(c);
            if (v[k] < 0) return fail("not base64");
        }
        const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                                (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
        out.push_back(char(n >> 16));
        if (pad < 2) out.push_back(char(n >> 8));
        if (pad < 1) out.push_back(char(n));
    }
    return out;
}

std::string decode_lenient(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int held = 0;
    for (char c : text) {
        if (c == '=') break;
        const int v = value_of(c);
        if (v < 0) continue;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<char>((bits >> held) & 0xFF));
        }
    }
    return out;
}

Result<std::string> decode_url_strict(std::string_view text) {
    if (text.size() % 4 == 1) return fail("not base64");
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int nbits = 0;
    for (char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '-') v = 62;
        else if (c == '_') v = 63;
        if (v < 0) return fail("not base64");
        bits = (bits << 6) | std::uint32_t(v);
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            out.push_back(char((bits >> nbits) & 0xFF));
        }
    }
    if (nbits > 0 && (bits & ((1u << nbits) - 1)) != 0) return fail("not base64");
    return out;
}

}  // namespace brind::base64
