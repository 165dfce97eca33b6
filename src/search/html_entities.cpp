#include "search/html_entities.hpp"

#include "platform/text.hpp"

#include <array>
#include <utility>

namespace brind::search {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> k_named = {{
    {"lt", "<"},
    {"gt", ">"},
    {"amp", "&"},
    {"quot", "\""},
    {"apos", "'"},
    {"nbsp", " "},  // a plain space on purpose: the scanners collapse white space after
    {"ndash", "\u2013"},
    {"mdash", "\u2014"},
    {"hellip", "\u2026"},
}};

// How far, in characters counted from the "&", the ";" may stand.
constexpr std::size_t k_lookahead_chars = 12;

int digit_value(char c, int base) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    return v < base ? v : -1;
}

// The character a numeric reference's name ("#65", "#x41") stands for.
bool numeric_reference(std::string_view name, char32_t& out) {
    if (name.size() < 2 || name[0] != '#') return false;
    std::string_view digits = name.substr(1);
    int base = 10;
    if (digits[0] == 'x' || digits[0] == 'X') {
        base = 16;
        digits.remove_prefix(1);
    }
    if (digits.empty()) return false;
    std::uint32_t value = 0;
    for (char c : digits) {
        const int d = digit_value(c, base);
        if (d < 0) return false;
        value = value * base + d;
        if (value > 0x10FFFF) return false;  // at most 10 digits, so no overflow before this
    }
    if (value >= 0xD800 && value <= 0xDFFF) return false;
    out = value;
    return true;
}

// The byte offset of the ";" of the reference whose "&" is at `amp`, or npos.
std::size_t reference_end(std::string_view text, std::size_t amp) {
    std::size_t pos = amp;
    for (std::size_t chars = 0; chars < k_lookahead_chars && pos < text.size(); ++chars) {
        if (text[pos] == ';') return pos;
        pos += text::decode_char(text, pos).len;
    }
    return std::string_view::npos;
}

}  // namespace

std::string decode_html_entities(std::string_view text) {
    std::size_t amp = text.find('&');
    if (amp == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (amp != std::string_view::npos) {
        out.append(text, pos, amp - pos);
        pos = amp + 1;
        const std::size_t semi = reference_end(text, amp);
        if (semi != std::string_view::npos) {
            const std::string_view name = text.substr(amp + 1, semi - amp - 1);
            bool decoded = false;
            for (const auto& [n, c] : k_named)
                if (n == name) {
                    out += c;
                    decoded = true;
                    break;
                }
            char32_t cp = 0;
            if (!decoded && numeric_reference(name, cp)) {
                text::append_utf8(out, cp);
                decoded = true;
            }
            if (decoded) pos = semi + 1;
            else out.push_back('&');
        } else {
            out.push_back('&');
        }
        amp = text.find('&', pos);
    }
    out.append(text, pos);
    return out;
}

std::string html_fragment_text(std::string_view fragment) {
    std::string visible;
    visible.reserve(fragment.size());
    bool in_markup = false;
    for (char c : fragment) {
        if (c == '<') in_markup = true;
        else if (c == '>') in_markup = false;
        else if (!in_markup) visible.push_back(c);
    }
    return text::collapse_white_space(decode_html_entities(visible));
}

}  // namespace brind::search
