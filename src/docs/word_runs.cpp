#include "docs/word_runs.hpp"

#include "platform/text.hpp"

namespace brind::docs {

namespace {

using Chars = std::u32string;

Chars to_chars32(std::string_view s) {
    Chars out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto d = text::decode_char(s, i);
        out.push_back(d.value);
        i += d.len;
    }
    return out;
}

std::string to_utf8(const Chars& s, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) text::append_utf8(out, s[i]);
    return out;
}

bool is_alnum_any(char32_t c) {
    return (c < 0x80 && ((c >= '0' && c <= '9') || text::is_ascii_letter(static_cast<char>(c)))) ||
           text::is_letter_or_digit(c);
}

bool is_ascii_punct(char32_t c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

bool can_open(const Chars& s, std::size_t p, std::size_t k) {
    if (p + k >= s.size() || text::is_unicode_space(s[p + k])) return false;
    return s[p] != U'_' || p == 0 || !is_alnum_any(s[p - 1]);
}

bool can_close(const Chars& s, std::size_t p, std::size_t k) {
    if (p == 0 || text::is_unicode_space(s[p - 1])) return false;
    return s[p] != U'_' || p + k >= s.size() || !is_alnum_any(s[p + k]);
}

constexpr std::size_t k_none = static_cast<std::size_t>(-1);

struct Link {
    std::string text;
    std::string address;
    std::size_t end;  // just after the ")"
};

// Where the scans of one line would end, found once, so that a line full of unclosed
// brackets or delimiters costs linear time rather than a rescan from every one of them.
struct LineIndex {
    std::vector<std::size_t> bracket_close;  // for a "[": its "]" at depth zero, or k_none
    std::vector<bool> escaped;               // the pass that found them skipped this character
    std::vector<std::size_t> next_paren;     // the first ")" at or after each position
    // The first position at or after each one where a pair (index 0 "**", 1 "__", 2 "~~")
    // or a single (0 "*", 1 "_") can close.
    std::vector<std::size_t> pair_close[3], single_close[2];
};

std::size_t scan_bracket_close(const Chars& s, std::size_t open) {
    int depth = 0;
    for (std::size_t i = open; i < s.size(); ++i) {
        if (s[i] == U'\\') {
            ++i;
            continue;
        }
        if (s[i] == U'[') ++depth;
        if (s[i] == U']' && --depth == 0) return i;
    }
    return k_none;
}

std::optional<Link> parse_link(const Chars& s, const LineIndex& index, std::size_t open) {
    // From a "[" that the one pass read as a bracket, that pass saw what a scan from it sees.
    const std::size_t close = index.escaped[open] ? scan_bracket_close(s, open) : index.bracket_close[open];
    if (close == k_none) return std::nullopt;
    if (close + 1 >= s.size() || s[close + 1] != U'(') return std::nullopt;
    const std::size_t paren = close + 2 < s.size() ? index.next_paren[close + 2] : k_none;
    if (paren == k_none) return std::nullopt;
    Link link;
    for (std::size_t i = open + 1; i < close; ++i)
        if (s[i] != U'\\') text::append_utf8(link.text, s[i]);
    const std::string raw = to_utf8(s, close + 2, paren);
    std::string_view a = text::trim(raw);
    while (!a.empty() && (a.front() == '<' || a.front() == '>')) a.remove_prefix(1);
    while (!a.empty() && (a.back() == '<' || a.back() == '>')) a.remove_suffix(1);
    link.address = std::string(a);
    link.end = paren + 1;
    return link;
}

LineIndex index_line(const Chars& s) {
    const std::size_t n = s.size();
    LineIndex x;
    x.bracket_close.assign(n, k_none);
    x.escaped.assign(n, false);
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < n; ++i) {
        if (s[i] == U'\\') {
            if (i + 1 < n) x.escaped[i + 1] = true;
            ++i;
        } else if (s[i] == U'[') {
            open.push_back(i);
        } else if (s[i] == U']' && !open.empty()) {
            x.bracket_close[open.back()] = i;
            open.pop_back();
        }
    }
    x.next_paren.assign(n + 1, k_none);
    for (auto& v : x.pair_close) v.assign(n + 2, k_none);
    for (auto& v : x.single_close) v.assign(n + 2, k_none);
    constexpr char32_t pairs[] = {U'*', U'_', U'~'};
    constexpr char32_t singles[] = {U'*', U'_'};
    for (std::size_t i = n; i-- > 0;) {
        x.next_paren[i] = s[i] == U')' ? i : x.next_paren[i + 1];
        for (int k = 0; k < 3; ++k)
            x.pair_close[k][i] = (i + 1 < n && s[i] == pairs[k] && s[i + 1] == pairs[k] && can_close(s, i, 2))
                                     ? i
                                     : x.pair_close[k][i + 1];
        for (int k = 0; k < 2; ++k)
            x.single_close[k][i] = (s[i] == singles[k] && can_close(s, i, 1)) ? i : x.single_close[k][i + 1];
    }
    return x;
}

int delimiter_slot(char32_t c) { return c == U'*' ? 0 : c == U'_' ? 1 : 2; }

bool is_hyperlink_target(std::string_view address) {
    const std::string lower = text::ascii_lower(address);
    return lower.size() >= 7 && (lower.starts_with("http://") || lower.starts_with("https://") ||
                                 lower.starts_with("mailto:"));
}

class InlineScan {
public:
    InlineScan(const Chars& s, WordLinks& links, bool header) : s_(s), index_(index_line(s)), links_(links) {
        flags_.bold = header;
    }

    std::string run() {
        std::size_t i = 0;
        while (i < s_.size()) i = step(i);
        flush();
        return std::move(out_);
    }

private:
    void flush() {
        if (pending_.empty()) return;
        out_ += word_run(pending_, flags_);
        pending_.clear();
    }
    void plain(char32_t c) { text::append_utf8(pending_, c); }

    std::size_t step(std::size_t i) {
        const char32_t c = s_[i];
        const bool has_next = i + 1 < s_.size();
        if (c == U'!' && has_next && s_[i + 1] == U'[') {
            if (auto link = parse_link(s_, index_, i + 1)) {
                pending_ += link->text;
                return link->end;
            }
            plain(c);
            return i + 1;
        }
        if (c == U'[') return link_at(i);
        if (c == U'\\' && has_next && is_ascii_punct(s_[i + 1])) {
            plain(s_[i + 1]);
            return i + 2;
        }
        if (c == U'`') return code_at(i);
        if ((c == U'*' || c == U'_' || c == U'~') && has_next && s_[i + 1] == c) return pair_at(i);
        if (c == U'*' || c == U'_') return single_at(i);
        plain(c);
        return i + 1;
    }

    std::size_t link_at(std::size_t i) {
        auto link = parse_link(s_, index_, i);
        if (!link) {
            plain(s_[i]);
            return i + 1;
        }
        flush();
        if (is_hyperlink_target(link->address)) {
            links_.push_back(link->address);
            out_ += "<w:hyperlink r:id=\"rId" + std::to_string(links_.size() - 1 + k_first_link_rel_id) +
                    "\" w:history=\"1\">" + word_run(link->text, flags_, "Hyperlink") + "</w:hyperlink>";
        } else {
            out_ += word_run(link->text, flags_);
        }
        return link->end;
    }

    std::size_t code_at(std::size_t i) {
        std::size_t width = 0;
        while (i + width < s_.size() && s_[i + width] == U'`') ++width;
        for (std::size_t q = i + width; q < s_.size();) {
            if (s_[q] != U'`') {
                ++q;
                continue;
            }
            std::size_t run = 0;
            while (q + run < s_.size() && s_[q + run] == U'`') ++run;
            if (run == width) {
                flush();
                out_ += word_run(text::trim(to_utf8(s_, i + width, q)), flags_, "CodeChar");
                return q + run;
            }
            q += run;
        }
        for (std::size_t k = 0; k < width; ++k) plain(U'`');
        return i + width;
    }

    std::size_t pair_at(std::size_t i) {
        const char32_t c = s_[i];
        bool& flag = c == U'~' ? flags_.strike : flags_.bold;
        if (flag) {
            flush();
            flag = false;
        } else if (can_open(s_, i, 2) && later_pair_closes(i + 2, c)) {
            flush();
            flag = true;
        } else {
            plain(c);
            plain(c);
        }
        return i + 2;
    }

    bool later_pair_closes(std::size_t from, char32_t c) const {
        return index_.pair_close[delimiter_slot(c)][from] != k_none;
    }

    std::size_t single_at(std::size_t i) {
        const char32_t c = s_[i];
        if (flags_.italic) {
            if (can_close(s_, i, 1)) {
                flush();
                flags_.italic = false;
            } else {
                plain(c);
            }
            return i + 1;
        }
        const bool closer = index_.single_close[delimiter_slot(c)][i + 1] != k_none;
        if (can_open(s_, i, 1) && closer) {
            flush();
            flags_.italic = true;
        } else {
            plain(c);
        }
        return i + 1;
    }

    const Chars& s_;
    const LineIndex index_;
    WordLinks& links_;
    RunFlags flags_;
    std::string pending_;
    std::string out_;
};

}  // namespace

std::string escape_xml_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string clean_word_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto d = text::decode_char(s, i);
        const char32_t c = d.value;
        i += d.len;
        if (c == U'\t')
            out.push_back(' ');
        else if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && c != 0xFFFE && c != 0xFFFF)
            text::append_utf8(out, c);
    }
    return out;
}

std::string word_run(std::string_view text, RunFlags flags, std::optional<std::string_view> style) {
    std::string props;
    if (style) props += "<w:rStyle w:val=\"" + std::string(*style) + "\"/>";
    if (flags.bold) props += "<w:b/>";
    if (flags.italic) props += "<w:i/>";
    if (flags.strike) props += "<w:strike/>";
    std::string out = "<w:r>";
    if (!props.empty()) out += "<w:rPr>" + props + "</w:rPr>";
    out += "<w:t xml:space=\"preserve\">" + escape_xml_text(text) + "</w:t></w:r>";
    return out;
}

std::string word_paragraph(std::string_view properties, std::string_view runs) {
    std::string out = "<w:p>";
    if (!properties.empty()) out += "<w:pPr>" + std::string(properties) + "</w:pPr>";
    out += runs;
    out += "</w:p>";
    return out;
}

std::string word_inline_runs(std::string_view line, WordLinks& links, bool header) {
    const Chars chars = to_chars32(clean_word_text(line));
    return InlineScan(chars, links, header).run();
}

std::vector<std::string> word_table_cells(std::string_view line) {
    std::string_view t = text::trim(line);
    if (t.starts_with('|')) t.remove_prefix(1);
    if (t.ends_with('|') && !t.ends_with("\\|")) t.remove_suffix(1);
    std::vector<std::string> cells;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= t.size(); ++i) {
        if (i == t.size() || (t[i] == '|' && (i == 0 || t[i - 1] != '\\'))) {
            cells.emplace_back(text::trim(t.substr(start, i - start)));
            start = i + 1;
        }
    }
    return cells;
}

std::string word_table(std::string_view header, const std::vector<std::string_view>& body, WordLinks& links) {
    const auto header_cells = word_table_cells(header);
    const std::size_t columns = std::max<std::size_t>(header_cells.size(), 1);
    const std::string width = std::to_string(9360 / columns);
    std::string out = "<w:tbl><w:tblPr><w:tblStyle w:val=\"TableGrid\"/><w:tblW w:w=\"5000\" w:type=\"pct\"/>"
                      "</w:tblPr><w:tblGrid>";
    for (std::size_t j = 0; j < columns; ++j) out += "<w:gridCol w:w=\"" + width + "\"/>";
    out += "</w:tblGrid>";
    auto row = [&](const std::vector<std::string>& cells, bool is_header) {
        out += "<w:tr>";
        if (is_header) out += "<w:trPr><w:tblHeader/></w:trPr>";
        for (std::size_t j = 0; j < columns; ++j) {
            out += "<w:tc><w:tcPr><w:tcW w:w=\"" + width + "\" w:type=\"dxa\"/>";
            if (is_header) out += "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F2F2\"/>";
            out += "</w:tcPr><w:p>";
            if (j < cells.size()) out += word_inline_runs(cells[j], links, is_header);
            out += "</w:p></w:tc>";
        }
        out += "</w:tr>";
    };
    row(header_cells, true);
    for (std::string_view line : body) row(word_table_cells(line), false);
    out += "</w:tbl><w:p><w:pPr><w:spacing w:after=\"0\"/></w:pPr></w:p>";
    return out;
}

}  // namespace brind::docs
