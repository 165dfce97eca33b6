#include "docs/markdown_lines.hpp"

#include "platform/text.hpp"

namespace brind::docs {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::optional<Heading> parse_heading(std::string_view line) {
    const std::string_view s = text::trim_start(line);
    std::size_t hashes = 0;
    while (hashes < s.size() && s[hashes] == '#') ++hashes;
    if (hashes == 0 || hashes > 6) return std::nullopt;
    if (hashes == s.size() || s[hashes] != ' ') return std::nullopt;
    std::string_view rest = text::trim(s.substr(hashes + 1));
    while (!rest.empty() && rest.back() == '#') rest.remove_suffix(1);
    rest = text::trim(rest);
    if (rest.empty()) return std::nullopt;
    return Heading{static_cast<int>(hashes), std::string(rest)};
}

std::optional<ListItem> parse_list_item(std::string_view line) {
    std::size_t indent = 0;
    while (indent < line.size() && (line[indent] == ' ' || line[indent] == '\t')) ++indent;
    const std::string_view rest = line.substr(indent);
    if (rest.size() >= 2 && (rest[0] == '-' || rest[0] == '*' || rest[0] == '+') && rest[1] == ' ')
        return ListItem{indent, std::string(text::trim(rest.substr(2)))};
    std::size_t digits = 0;
    while (digits < rest.size() && is_digit(rest[digits])) ++digits;
    if (digits > 0 && digits + 1 < rest.size() && (rest[digits] == '.' || rest[digits] == ')') &&
        rest[digits + 1] == ' ')
        return ListItem{indent, std::string(text::trim(rest.substr(digits + 2)))};
    return std::nullopt;
}

bool is_table_separator(std::string_view line) {
    std::string_view t = text::trim(line);
    while (!t.empty() && t.front() == '|') t.remove_prefix(1);
    while (!t.empty() && t.back() == '|') t.remove_suffix(1);
    if (t.empty()) return false;
    for (std::string_view piece : text::split(t, "|")) {
        piece = text::trim(piece);
        if (piece.empty() || piece.find('-') == std::string_view::npos) return false;
        if (piece.find_first_not_of(" -:") != std::string_view::npos) return false;
    }
    return true;
}

bool is_table_row_line(std::string_view line) {
    const std::string_view t = text::trim(line);
    return t.size() >= 3 && t.find('|') != std::string_view::npos;
}

bool is_rule_line(std::string_view t) {
    if (t.size() < 3) return false;
    if (t.find_first_not_of("- ") == std::string_view::npos && t.find("---") != std::string_view::npos) return true;
    return t.find_first_not_of("* ") == std::string_view::npos && t.find("***") != std::string_view::npos;
}

std::vector<std::string> split_table_row(std::string_view line) {
    std::string_view t = text::trim(line);
    if (!t.empty() && t.front() == '|') t.remove_prefix(1);
    if (!t.empty() && t.back() == '|') t.remove_suffix(1);
    std::vector<std::string> cells;
    for (std::string_view piece : text::split(t, "|")) cells.emplace_back(text::trim(piece));
    return cells;
}

namespace {

// Pass 1: "[text](address)" becomes "text"; anything that does not close is kept as written.
std::string drop_link_addresses(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // The first "]" after a "[" is the same for every "[" before it: found once per "]", so
    // a line of many "[" costs linear time.
    std::size_t close = 0, paren = 0;
    bool have_close = false, have_paren = false;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '[') {
            if (!have_close || (close != std::string_view::npos && close <= i)) {
                close = s.find(']', i + 1);
                have_close = true;
            }
            if (close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == '(') {
                if (!have_paren || (paren != std::string_view::npos && paren < close + 2)) {
                    paren = s.find(')', close + 2);
                    have_paren = true;
                }
                if (paren != std::string_view::npos) {
                    out.append(s.substr(i + 1, close - i - 1));
                    i = paren + 1;
                    continue;
                }
            }
        }
        out.push_back(s[i]);
        ++i;
    }
    return out;
}

}  // namespace

std::vector<InlineRun> parse_inline_runs(std::string_view text) {
    const std::string s = drop_link_addresses(text);
    std::vector<InlineRun> runs;
    InlineRun current;
    auto emit = [&] {
        if (current.text.empty()) return;
        runs.push_back(current);
        current.text.clear();
    };
    for (std::size_t i = 0; i < s.size();) {
        if (i + 1 < s.size() && ((s[i] == '*' && s[i + 1] == '*') || (s[i] == '_' && s[i + 1] == '_'))) {
            emit();
            current.bold = !current.bold;
            i += 2;
        } else if (s[i] == '`' || s[i] == '*') {
            emit();
            if (s[i] == '*') current.italic = !current.italic;
            ++i;
        } else {
            current.text.push_back(s[i]);
            ++i;
        }
    }
    emit();
    return runs;
}

std::string inline_plain_text(std::string_view text) {
    std::string out;
    for (const auto& run : parse_inline_runs(text)) out += run.text;
    return out;
}

std::string escape_xml(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (static_cast<unsigned char>(c) < 0x80) {
            switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            case '\t':
            case '\n':
            case '\r': out.push_back(c); break;
            default:
                if (static_cast<unsigned char>(c) >= 0x20) out.push_back(c);
            }
            ++i;
            continue;
        }
        const auto d = text::decode_char(s, i);
        if (!d.valid)
            out += text::k_replacement_utf8;
        else if (d.value != 0xFFFE && d.value != 0xFFFF)
            out.append(s.substr(i, d.len));
        i += d.len;
    }
    return out;
}

}  // namespace brind::docs
