#include "platform/url_host.hpp"

#include "platform/text.hpp"
#include "platform/url_percent.hpp"

#include <unicode/uidna.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>

namespace brind::url::detail {
namespace {

template <typename T>
using HostExpected = std::expected<T, std::string_view>;

constexpr bool is_forbidden_host_byte(unsigned char b) {
    switch (b) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

constexpr bool is_forbidden_domain_byte(unsigned char b) {
    return is_forbidden_host_byte(b) || b < 0x20 || b == '%' || b == 0x7F;
}

inline constexpr auto k_forbidden_domain_bytes = [] {
    std::array<bool, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = is_forbidden_domain_byte(static_cast<unsigned char>(b));
    return t;
}();

bool has_forbidden_domain_byte(std::string_view domain) {
    bool forbidden = false;
    for (char c : domain) forbidden |= k_forbidden_domain_bytes[static_cast<unsigned char>(c)];
    return forbidden;
}

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// ---- IPv4 ------------------------------------------------------------------------------

// Numbers are kept saturated well above 2^32, so a long run of digits cannot wrap.
constexpr std::uint64_t k_ipv4_saturated = std::uint64_t{1} << 40;

// One dotted part: decimal, hex after "0x"/"0X", octal after a leading "0".
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : part) {
        const int d = hex_value(static_cast<unsigned char>(c));
        if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
        value = value * radix + static_cast<unsigned>(d);
        if (value > k_ipv4_saturated) value = k_ipv4_saturated;
    }
    return value;
}

// Whether the host's last label (ignoring one trailing dot) is a number, which makes the
// whole host an IPv4 address or a failure.
bool ends_in_a_number(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    const std::size_t dot = host.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty()) return false;
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
    const bool hex = last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
    return hex && parse_ipv4_number(last).has_value();
}

HostExpected<std::uint32_t> parse_ipv4(std::string_view host) {
    if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        const std::string_view part = host.substr(start, dot - start);
        if (count == 4) return std::unexpected(k_invalid_ipv4);
        const auto n = parse_ipv4_number(part);
        if (!n) return std::unexpected(k_invalid_ipv4);
        numbers[count++] = *n;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i)
        if (numbers[i] > 255) return std::unexpected(k_invalid_ipv4);
    const std::uint64_t last = numbers[count - 1];
    if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::unexpected(k_invalid_ipv4);
    std::uint64_t ipv4 = last;
    for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

void serialize_ipv4(std::uint32_t address, std::string& out) {
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((address >> (8 * i)) & 0xFF);
        if (i != 0) out.push_back('.');
    }
}

// ---- IPv6 ------------------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

// The dotted IPv4 tail of an IPv6 address, written into two pieces from `piece`.
bool parse_ipv4_in_ipv6(std::string_view in, std::size_t& p, Ipv6& address, int& piece) {
    if (piece > 6) return false;
    int numbers_seen = 0;
    while (p < in.size()) {
        if (numbers_seen > 0) {
            if (in[p] != '.' || numbers_seen >= 4) return false;
            ++p;
        }
        if (p >= in.size() || !is_ascii_digit(in[p])) return false;
        int value = -1;
        while (p < in.size() && is_ascii_digit(in[p])) {
            const int digit = in[p] - '0';
            if (value == 0) return false;  // no leading zeros
            value = value < 0 ? digit : value * 10 + digit;
            if (value > 255) return false;
            ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + value);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
    }
    return numbers_seen == 4;
}

std::optional<Ipv6> parse_ipv6(std::string_view in) {
    Ipv6 address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (p < in.size()) {
        if (piece == 8) return std::nullopt;
        if (in[p] == ':') {
            if (compress >= 0) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && p < in.size() && hex_value(static_cast<unsigned char>(in[p])) >= 0) {
            value = value * 0x10 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(in[p])));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            if (!parse_ipv4_in_ipv6(in, p, address, piece)) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (p >= in.size()) return std::nullopt;
        } else if (p < in.size()) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress >= 0) {
        int swaps = piece - compress;
        for (piece = 7; piece != 0 && swaps > 0; --piece, --swaps)
            std::swap(address[piece], address[compress + swaps - 1]);
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

// The first longest run of two or more zero pieces, or -1.
int compressed_piece(const Ipv6& address) {
    int longest = -1, longest_size = 1, found = -1, found_size = 0;
    for (int i = 0; i < 8; ++i) {
        if (address[i] != 0) {
            if (found_size > longest_size) longest = found, longest_size = found_size;
            found = -1;
            found_size = 0;
        } else {
            if (found < 0) found = i;
            ++found_size;
        }
    }
    return found_size > longest_size ? found : longest;
}

void serialize_ipv6(const Ipv6& address, std::string& out) {
    static constexpr char k_hex[] = "0123456789abcdef";
    const int compress = compressed_piece(address);
    bool ignore0 = false;
    out.push_back('[');
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nibble = (address[i] >> shift) & 0xF;
            if (nibble != 0 || started || shift == 0) {
                out.push_back(k_hex[nibble]);
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
}

// ---- domains ---------------------------------------------------------------------------

// UTS #46 with the URL rules: CheckBidi and CheckJoiners on, non-transitional, no STD3 rules.
// ICU always checks hyphens and DNS lengths; those errors are ignored below instead.
const UIDNA* uts46() {
    static const UIDNA* const instance = [] {
        UErrorCode error = U_ZERO_ERROR;
        UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                          UIDNA_NONTRANSITIONAL_TO_ASCII |
                                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                      &error);
        return U_FAILURE(error) ? nullptr : idna;
    }();
    return instance;
}

constexpr std::uint32_t k_ignored_idna_errors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

HostExpected<void> icu_to_ascii(std::string_view domain, std::string& out) {
    const UIDNA* idna = uts46();
    // ICU counts in int32_t; a host that large cannot be an international domain name here.
    if (!idna || domain.size() > INT32_MAX / 4) return std::unexpected(k_invalid_idn);
    std::string valid;
    if (!text::is_valid_utf8(domain)) {
        valid = text::lossy_utf8(domain);
        domain = valid;
    }
    out.resize(domain.size() * 2 + 64);
    for (;;) {
        UErrorCode error = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t n =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                   out.data(), static_cast<int32_t>(out.size()), &info, &error);
        if (error == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(n));
            continue;
        }
        if (U_FAILURE(error) || (info.errors & ~k_ignored_idna_errors) != 0)
            return std::unexpected(k_invalid_idn);
        out.resize(static_cast<std::size_t>(n));
        return {};
    }
}

// Whether a label of the lower-cased `domain` starts with "xn--".
bool has_ace_label(std::string_view domain) {
    for (std::size_t at = domain.find("xn--"); at != std::string_view::npos;
         at = domain.find("xn--", at + 1))
        if (at == 0 || domain[at - 1] == '.') return true;
    return false;
}

// 0x80 in each byte of `w` that lies in [lo, hi], for words whose bytes are all below 0x80.
constexpr std::uint64_t bytes_in_range(std::uint64_t w, unsigned char lo, unsigned char hi) {
    constexpr std::uint64_t k_ones = 0x0101010101010101ull;
    return (w + k_ones * (0x80u - lo)) & ~(w + k_ones * (0x7Fu - hi)) & (k_ones * 0x80u);
}

// Domain to ASCII with the URL rules. ASCII without "xn--" labels maps to its lower case,
// which is what UTS #46 gives for it, so ICU is only asked about the rest.
HostExpected<void> domain_to_ascii(std::string_view domain, std::string& out) {
    constexpr std::uint64_t k_highs = 0x8080808080808080ull;
    unsigned char high = 0;  // the bits of every byte together: 0x80 says non-ASCII
    bool forbidden = false;  // in the lower-cased text, which ICU is not asked about
    // The size handed to the operation is not used: libstdc++ 12 may hand it the grown capacity.
    out.resize_and_overwrite(domain.size(), [&](char* const lower, std::size_t) {
        const auto bytewise = [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i) {
                const auto b = static_cast<unsigned char>(domain[i]);
                high |= b;
                forbidden |= k_forbidden_domain_bytes[b];
                lower[i] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
            }
        };
        // Eight bytes at a time while they are letters, digits, '-' and '.', none forbidden.
        const auto wordwise = [&](std::size_t i) {
            std::uint64_t w;
            std::memcpy(&w, domain.data() + i, 8);
            if ((w & k_highs) == 0) {
                w |= bytes_in_range(w, 'A', 'Z') >> 2;  // 0x80 >> 2 is the case bit
                if ((bytes_in_range(w, 'a', 'z') | bytes_in_range(w, '0', '9') |
                     bytes_in_range(w, '-', '.')) == k_highs) {
                    std::memcpy(lower + i, &w, 8);
                    return;
                }
            }
            bytewise(i, i + 8);
        };
        if (domain.size() < 8) {
            bytewise(0, domain.size());
        } else {
            for (std::size_t i = 0; i + 8 <= domain.size(); i += 8) wordwise(i);
            wordwise(domain.size() - 8);  // the last bytes, some a second time
        }
        return domain.size();
    });
    if ((high & 0x80) != 0 || has_ace_label(out)) {
        if (auto ascii = icu_to_ascii(domain, out); !ascii) return ascii;
        forbidden = has_forbidden_domain_byte(out);
    }
    // A host that maps to nothing at all (a soft hyphen, say) is as good as none.
    if (out.empty()) return std::unexpected(k_empty_host);
    if (forbidden) return std::unexpected(k_invalid_domain_char);
    return {};
}

HostResult parse_opaque_host(std::string_view input, std::string& out) {
    for (char c : input)
        if (is_forbidden_host_byte(static_cast<unsigned char>(c)))
            return std::unexpected(k_invalid_domain_char);
    append_encoded<c0_control_set>(out, input);
    return out.empty() ? HostType::empty : HostType::opaque;
}

}  // namespace

HostResult parse_host(std::string_view input, bool special, std::string& out) {
    out.clear();
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::unexpected(k_invalid_ipv6);
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::unexpected(k_invalid_ipv6);
        serialize_ipv6(*address, out);
        return HostType::ipv6;
    }
    if (!special) return parse_opaque_host(input, out);
    if (input.empty()) return std::unexpected(k_empty_host);
    std::string decoded;
    if (input.find('%') != std::string_view::npos) {
        decoded = percent_decode(input);
        input = decoded;
    }
    if (const auto ascii = domain_to_ascii(input, out); !ascii) return std::unexpected(ascii.error());
    if (!ends_in_a_number(out)) return HostType::domain;
    const auto address = parse_ipv4(out);
    if (!address) return std::unexpected(address.error());
    out.clear();
    serialize_ipv4(*address, out);
    return HostType::ipv4;
}

}  // namespace brind::url::detail
