#include "search/citation_text.hpp"

#include "platform/text.hpp"

#include <unicode/uchar.h>

#include <algorithm>

namespace brind::search {

namespace {
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

bool is_citation_letter(char32_t c) {
    if (c < 0xAA) return ascii_letter(c);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_citation_alnum(char32_t c) {
    if (c < 0xAA) return ascii_letter(c) || ascii_digit(c);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
           u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_citation_upper(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_citation_lower(char32_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

std::string alnum_key(std::string_view s) {
    std::string kept;
    for_each_char(s, [&](char32_t c, std::string_view piece) {
        if (is_citation_alnum(c)) kept += piece;
    });
    return text::unicode_lower(kept);
}

std::vector<std::string> text_words(std::string_view s) {
    std::vector<std::string> words;
    std::string word;
    auto close = [&] {
        if (!word.empty()) words.push_back(text::unicode_lower(word));
        word.clear();
    };
    for_each_char(s, [&](char32_t c, std::string_view piece) {
        if (is_citation_alnum(c))
            word += piece;
        else
            close();
    });
    close();
    return words;
}

std::vector<std::string_view> space_words(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < s.size();) {
        const text::DecodedChar d = text::decode_char(s, i);
        const bool space = d.valid && text::is_unicode_space(d.value);
        if (space && start != std::string_view::npos) {
            words.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += d.len;
    }
    if (start != std::string_view::npos) words.push_back(s.substr(start));
    return words;
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
    return text::unicode_lower(text::trim(a)) == text::unicode_lower(text::trim(b));
}

namespace {
template <typename P>
bool any_char(std::string_view s, P&& pred) {
    bool found = false;
    for_each_char(s, [&](char32_t c, std::string_view) { found = found || pred(c); });
    return found;
}
}  // namespace

bool has_lower_letter(std::string_view s) { return any_char(s, is_citation_lower); }
bool has_upper_letter(std::string_view s) { return any_char(s, is_citation_upper); }
bool has_ascii_digit(std::string_view s) { return std::ranges::any_of(s, [](char c) { return c >= '0' && c <= '9'; }); }
bool has_white_space(std::string_view s) { return any_char(s, text::is_unicode_space); }

std::string_view trim_non_alnum_ends(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        const text::DecodedChar d = text::decode_char(s, start);
        if (is_citation_alnum(d.value)) break;
        start += d.len;
    }
    std::size_t end = s.size();
    for (std::size_t at = start; at < s.size();) {
        const text::DecodedChar d = text::decode_char(s, at);
        at += d.len;
        if (is_citation_alnum(d.value)) end = at;
    }
    return start < s.size() ? s.substr(start, end - start) : std::string_view();
}

void trim_end_blanks(std::string& out) {
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
}

std::size_t letter_count(std::string_view s) {
    std::size_t n = 0;
    for_each_char(s, [&](char32_t c, std::string_view) { n += is_citation_letter(c) ? 1 : 0; });
    return n;
}

char32_t first_char(std::string_view s) { return s.empty() ? 0 : text::decode_char(s, 0).value; }

bool contains_word_run(const std::vector<std::string>& in, const std::vector<std::string>& words) {
    if (words.empty() || words.size() > in.size()) return false;
    return std::ranges::search(in, words).begin() != in.end();
}

}  // namespace brind::search
