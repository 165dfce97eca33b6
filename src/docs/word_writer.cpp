#include "docs/word_writer.hpp"

#include "docs/markdown_lines.hpp"
#include "docs/office_package.hpp"
#include "docs/word_runs.hpp"
#include "platform/text.hpp"

#include <optional>
#include <vector>

namespace brind::docs {

namespace {

constexpr std::size_t k_max_list_levels = 9;
constexpr std::string_view k_references_ind = "<w:ind w:left=\"720\" w:hanging=\"720\"/>";

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// Leading white space, a tab counting four and any other white space character one.
std::size_t indentation(std::string_view line) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < line.size();) {
        const auto d = text::decode_char(line, i);
        if (!d.valid || !text::is_unicode_space(d.value)) break;
        width += d.value == U'\t' ? 4 : 1;
        i += d.len;
    }
    return width;
}

bool starts_with_space(std::string_view s) {
    if (s.empty()) return false;
    const auto d = text::decode_char(s, 0);
    return d.valid && text::is_unicode_space(d.value);
}

struct ListMarker {
    bool numbered = false;
    unsigned start = 0;
    std::string text;
};

std::optional<ListMarker> list_marker(std::string_view line) {
    const std::string_view s = text::trim_start(line);
    if (s.size() >= 2 && (s[0] == '-' || s[0] == '*' || s[0] == '+') && (s[1] == ' ' || s[1] == '\t'))
        return ListMarker{false, 0, std::string(text::trim(s.substr(2)))};
    std::size_t digits = 0;
    while (digits < s.size() && is_decimal_digit(s[digits])) ++digits;
    if (digits < 1 || digits > 9 || digits + 1 >= s.size()) return std::nullopt;
    if ((s[digits] != '.' && s[digits] != ')') || (s[digits + 1] != ' ' && s[digits + 1] != '\t'))
        return std::nullopt;
    return ListMarker{true, static_cast<unsigned>(std::stoul(std::string(s.substr(0, digits)))),
                      std::string(text::trim(s.substr(digits + 2)))};
}

bool is_table_line(std::string_view t) {
    return t.size() >= 2 && t.front() == '|' && t.find('|', 1) != std::string_view::npos;
}

bool is_word_separator(std::string_view line) {
    const auto cells = word_table_cells(line);
    if (cells.empty()) return false;
    for (std::string_view cell : cells) {
        if (cell.starts_with(':')) cell.remove_prefix(1);
        if (cell.ends_with(':')) cell.remove_suffix(1);
        if (cell.empty() || cell.find_first_not_of('-') != std::string_view::npos) return false;
    }
    return true;
}

bool is_rule(std::string_view t) {
    std::string marks;
    for (std::size_t i = 0; i < t.size();) {
        const auto d = text::decode_char(t, i);
        if (!(d.valid && text::is_unicode_space(d.value))) marks.append(t.substr(i, d.len));
        i += d.len;
    }
    if (marks.size() < 3) return false;
    return marks.find_first_not_of(marks[0]) == std::string::npos && (marks[0] == '-' || marks[0] == '*' ||
                                                                        marks[0] == '_');
}

bool is_references_heading(std::string_view heading) {
    std::string_view t = text::trim(heading);
    while (t.ends_with(':')) t.remove_suffix(1);
    t = text::trim_end(t);
    for (std::string_view name :
         {"references", "works cited", "bibliography", "sanggunian", "mga sanggunian", "talasanggunian"})
        if (text::equals_ci(t, name)) return true;
    return false;
}

struct HeadingLine {
    int level;
    std::string text;
};

std::optional<HeadingLine> heading_line(std::string_view line) {
    const std::string_view s = text::trim_start(line);
    std::size_t hashes = 0;
    while (hashes < s.size() && s[hashes] == '#') ++hashes;
    if (hashes == 0 || hashes > 6) return std::nullopt;
    if (hashes < s.size() && !starts_with_space(s.substr(hashes))) return std::nullopt;
    std::string_view text = text::trim(s.substr(hashes));
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == '#') --end;
    if (end < text.size() && end > 0 && text[end - 1] == ' ') text = text::trim_end(text.substr(0, end));
    return HeadingLine{static_cast<int>(hashes), std::string(text)};
}

class DocumentBuilder {
public:
    void add_lines(const std::vector<std::string_view>& lines) {
        for (std::size_t i = 0; i < lines.size();) i = line_at(lines, i);
    }
    std::string document_xml() const;
    std::string rels_xml() const;
    std::string numbering_xml() const;

private:
    struct NumberedList {
        std::size_t level;
        unsigned start;
    };

    void reset_lists() {
        indents_.clear();
        numbering_.clear();
    }
    std::string runs(std::string_view text) { return word_inline_runs(text, links_); }

    std::size_t line_at(const std::vector<std::string_view>& lines, std::size_t i);
    std::size_t code_block(const std::vector<std::string_view>& lines, std::size_t i, std::string_view t);
    void list_item(std::string_view line, ListMarker marker);
    void text_line(std::string_view line, std::string_view t);

    std::string body_;
    WordLinks links_;
    std::vector<std::size_t> indents_;
    std::vector<std::optional<std::size_t>> numbering_;  // per open level: the numbering id, if numbered
    std::vector<NumberedList> numbered_lists_;
    bool references_ = false;
};

std::size_t DocumentBuilder::line_at(const std::vector<std::string_view>& lines, std::size_t i) {
    const std::string_view line = lines[i];
    const std::string_view t = text::trim(line);
    if (t.empty()) {
        reset_lists();
        return i + 1;
    }
    if ((t.front() == '`' || t.front() == '~') && t.find_first_not_of(t.front()) >= 3)
        return code_block(lines, i, t);
    if (is_table_line(t) && i + 1 < lines.size() && is_word_separator(lines[i + 1])) {
        reset_lists();
        std::vector<std::string_view> body;
        std::size_t next = i + 2;
        for (; next < lines.size() && is_table_line(text::trim(lines[next])); ++next) body.push_back(lines[next]);
        body_ += word_table(line, body, links_);
        return next;
    }
    if (auto heading = heading_line(line)) {
        reset_lists();
        references_ = is_references_heading(heading->text);
        body_ += word_paragraph("<w:pStyle w:val=\"Heading" + std::to_string(heading->level) + "\"/>",
                                runs(heading->text));
        return i + 1;
    }
    if (is_rule(t)) {
        reset_lists();
        body_ += word_paragraph("<w:pBdr><w:bottom w:val=\"single\" w:sz=\"6\" w:space=\"1\" w:color=\"BFBFBF\"/>"
                                "</w:pBdr>",
                                "");
        return i + 1;
    }
    if (t.front() == '>') {
        reset_lists();
        std::string_view rest = t.substr(1);
        for (;;) {
            const std::string_view trimmed = text::trim_start(rest);
            if (trimmed.starts_with('>'))
                rest = trimmed.substr(1);
            else {
                rest = trimmed;
                break;
            }
        }
        body_ += word_paragraph("<w:pStyle w:val=\"Quote\"/>", runs(rest));
        return i + 1;
    }
    if (auto marker = list_marker(line)) {
        list_item(line, std::move(*marker));
        return i + 1;
    }
    text_line(line, t);
    return i + 1;
}

std::size_t DocumentBuilder::code_block(const std::vector<std::string_view>& lines, std::size_t i,
                                        std::string_view t) {
    const char fence = t.front();
    const std::size_t width = std::min(t.find_first_not_of(fence), t.size());
    reset_lists();
    std::vector<std::string_view> code;
    std::size_t next = i + 1;
    for (; next < lines.size(); ++next) {
        const std::string_view c = text::trim(lines[next]);
        if (c.size() >= width && c.find_first_not_of(fence) == std::string_view::npos) break;
        code.push_back(lines[next]);
    }
    if (next < lines.size()) ++next;
    if (code.empty()) code.push_back({});
    for (std::size_t k = 0; k < code.size(); ++k) {
        std::string expanded;
        for (char c : code[k]) {
            if (c == '\t')
                expanded += "    ";
            else
                expanded.push_back(c);
        }
        const std::string cleaned = clean_word_text(expanded);
        const bool last = k + 1 == code.size();
        body_ += word_paragraph(last ? "<w:pStyle w:val=\"Code\"/><w:spacing w:after=\"160\"/>"
                                     : "<w:pStyle w:val=\"Code\"/>",
                                cleaned.empty() ? std::string() : word_run(cleaned, {}));
    }
    return next;
}

void DocumentBuilder::list_item(std::string_view line, ListMarker marker) {
    const std::size_t indent = indentation(line);
    while (!indents_.empty() && indents_.back() > indent) indents_.pop_back();
    if (indents_.empty() || (indents_.back() != indent && indents_.size() < k_max_list_levels))
        indents_.push_back(indent);
    const std::size_t level = indents_.size() - 1;
    numbering_.resize(indents_.size());
    std::size_t id = 1;
    if (!marker.numbered) {
        numbering_[level].reset();
    } else if (numbering_[level]) {
        id = *numbering_[level];
    } else {
        numbered_lists_.push_back({level, marker.start});
        id = numbered_lists_.size() + 1;
        numbering_[level] = id;
    }
    std::string& text = marker.text;
    if (text.size() > 3 && text.starts_with("[ ] "))
        text = "\xE2\x98\x90 " + text.substr(4);  // ☐
    else if (text.size() > 3 && (text.starts_with("[x] ") || text.starts_with("[X] ")))
        text = "\xE2\x98\x91 " + text.substr(4);  // ☑
    std::string props = "<w:pStyle w:val=\"ListParagraph\"/><w:numPr><w:ilvl w:val=\"" + std::to_string(level) +
                        "\"/><w:numId w:val=\"" + std::to_string(id) + "\"/></w:numPr>";
    if (references_) props += k_references_ind;
    body_ += word_paragraph(props, runs(text));
}

void DocumentBuilder::text_line(std::string_view line, std::string_view t) {
    const std::size_t indent = indentation(line);
    std::size_t shallower = 0;
    for (std::size_t open : indents_)
        if (open < indent) ++shallower;
    if (indent > 0 && shallower > 0) {
        body_ += word_paragraph("<w:pStyle w:val=\"ListParagraph\"/><w:ind w:left=\"" +
                                    std::to_string(360 * shallower + 360) + "\"/>",
                                runs(t));
        return;
    }
    reset_lists();
    body_ += word_paragraph(references_ ? k_references_ind : std::string_view(), runs(t));
}

std::string DocumentBuilder::document_xml() const {
    std::string out(k_xml_decl);
    out += "<w:document xmlns:w=\"" + std::string(k_ns_word) + "\" xmlns:r=\"" + std::string(k_ns_office_rels) +
           "\"><w:body>";
    out += body_.empty() ? std::string("<w:p/>") : body_;
    out += "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/><w:pgMar w:top=\"1440\" w:right=\"1440\" "
           "w:bottom=\"1440\" w:left=\"1440\" w:header=\"720\" w:footer=\"720\" w:gutter=\"0\"/></w:sectPr>"
           "</w:body></w:document>";
    return out;
}

std::string DocumentBuilder::rels_xml() const {
    std::string body = relationship("rId1", "styles", "styles.xml") + relationship("rId2", "numbering", "numbering.xml");
    for (std::size_t i = 0; i < links_.size(); ++i)
        body += "<Relationship Id=\"rId" + std::to_string(i + k_first_link_rel_id) + "\" Type=\"" +
                std::string(k_ns_office_rels) + "/hyperlink\" Target=\"" + escape_xml_text(links_[i]) +
                "\" TargetMode=\"External\"/>";
    return relationships_part(body);
}

std::string abstract_numbering(int id) {
    static constexpr std::string_view bullets[] = {"\xE2\x80\xA2", "\xE2\x97\xA6", "\xE2\x96\xAA"};  // • ◦ ▪
    static constexpr std::string_view formats[] = {"decimal", "lowerLetter", "lowerRoman"};
    std::string out = "<w:abstractNum w:abstractNumId=\"" + std::to_string(id) +
                      "\"><w:multiLevelType w:val=\"multilevel\"/>";
    for (int level = 0; level < static_cast<int>(k_max_list_levels); ++level) {
        const std::string format = id == 0 ? "bullet" : std::string(formats[level % 3]);
        const std::string text = id == 0 ? std::string(bullets[level % 3]) : "%" + std::to_string(level + 1) + ".";
        out += "<w:lvl w:ilvl=\"" + std::to_string(level) + "\"><w:start w:val=\"1\"/><w:numFmt w:val=\"" + format +
               "\"/><w:lvlText w:val=\"" + text + "\"/><w:lvlJc w:val=\"left\"/><w:pPr><w:ind w:left=\"" +
               std::to_string(720 + 360 * level) + "\" w:hanging=\"360\"/></w:pPr></w:lvl>";
    }
    out += "</w:abstractNum>";
    return out;
}

std::string DocumentBuilder::numbering_xml() const {
    std::string out(k_xml_decl);
    out += "<w:numbering xmlns:w=\"" + std::string(k_ns_word) + "\">";
    out += abstract_numbering(0);
    out += abstract_numbering(1);
    out += "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>";
    for (std::size_t k = 0; k < numbered_lists_.size(); ++k)
        out += "<w:num w:numId=\"" + std::to_string(k + 2) + "\"><w:abstractNumId w:val=\"1\"/><w:lvlOverride w:ilvl=\"" +
               std::to_string(numbered_lists_[k].level) + "\"><w:startOverride w:val=\"" +
               std::to_string(numbered_lists_[k].start) + "\"/></w:lvlOverride></w:num>";
    out += "</w:numbering>";
    return out;
}

std::string heading_style(int level) {
    static constexpr int sizes[] = {32, 28, 26, 24, 22, 22};
    static constexpr int before[] = {360, 360, 240, 240, 240, 240};
    const std::string n = std::to_string(level);
    const std::string size = std::to_string(sizes[level - 1]);
    return "<w:style w:type=\"paragraph\" w:styleId=\"Heading" + n + "\"><w:name w:val=\"heading " + n +
           "\"/><w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:uiPriority w:val=\"9\"/><w:qFormat/>"
           "<w:pPr><w:keepNext/><w:spacing w:before=\"" +
           std::to_string(before[level - 1]) + "\" w:after=\"120\"/><w:outlineLvl w:val=\"" +
           std::to_string(level - 1) + "\"/></w:pPr><w:rPr><w:b/>" + (level == 6 ? "<w:i/>" : "") +
           "<w:color w:val=\"1F2A44\"/><w:sz w:val=\"" + size + "\"/><w:szCs w:val=\"" + size +
           "\"/></w:rPr></w:style>";
}

std::string docx_styles() {
    std::string out(k_xml_decl);
    out += "<w:styles xmlns:w=\"" + std::string(k_ns_word) + "\">";
    out += "<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" "
           "w:eastAsia=\"Calibri\" w:cs=\"Calibri\"/><w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/><w:lang "
           "w:val=\"en-US\"/></w:rPr></w:rPrDefault><w:pPrDefault><w:pPr><w:spacing w:after=\"160\" w:line=\"276\" "
           "w:lineRule=\"auto\"/></w:pPr></w:pPrDefault></w:docDefaults>"
           "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/><w:qFormat/>"
           "</w:style>";
    for (int level = 1; level <= 6; ++level) out += heading_style(level);
    out += "<w:style w:type=\"paragraph\" w:styleId=\"Code\"><w:name w:val=\"Code\"/><w:basedOn w:val=\"Normal\"/>"
           "<w:qFormat/><w:pPr><w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F2F2\"/><w:spacing w:after=\"0\" "
           "w:line=\"240\" w:lineRule=\"auto\"/></w:pPr><w:rPr><w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\" "
           "w:cs=\"Consolas\"/><w:sz w:val=\"20\"/><w:szCs w:val=\"20\"/></w:rPr></w:style>"
           "<w:style w:type=\"paragraph\" w:styleId=\"Quote\"><w:name w:val=\"Quote\"/><w:basedOn w:val=\"Normal\"/>"
           "<w:next w:val=\"Normal\"/><w:uiPriority w:val=\"29\"/><w:qFormat/><w:pPr><w:pBdr><w:left "
           "w:val=\"single\" w:sz=\"18\" w:space=\"8\" w:color=\"BFBFBF\"/></w:pBdr><w:ind w:left=\"360\"/></w:pPr>"
           "<w:rPr><w:i/><w:color w:val=\"595959\"/></w:rPr></w:style>"
           "<w:style w:type=\"paragraph\" w:styleId=\"ListParagraph\"><w:name w:val=\"List Paragraph\"/><w:basedOn "
           "w:val=\"Normal\"/><w:uiPriority w:val=\"34\"/><w:qFormat/><w:pPr><w:spacing w:after=\"60\"/><w:ind "
           "w:left=\"720\"/></w:pPr></w:style>"
           "<w:style w:type=\"character\" w:default=\"1\" w:styleId=\"DefaultParagraphFont\"><w:name w:val=\"Default "
           "Paragraph Font\"/><w:uiPriority w:val=\"1\"/><w:semiHidden/><w:unhideWhenUsed/></w:style>"
           "<w:style w:type=\"character\" w:styleId=\"Hyperlink\"><w:name w:val=\"Hyperlink\"/><w:basedOn "
           "w:val=\"DefaultParagraphFont\"/><w:uiPriority w:val=\"99\"/><w:unhideWhenUsed/><w:rPr><w:color "
           "w:val=\"0563C1\"/><w:u w:val=\"single\"/></w:rPr></w:style>"
           "<w:style w:type=\"character\" w:styleId=\"CodeChar\"><w:name w:val=\"Inline Code\"/><w:basedOn "
           "w:val=\"DefaultParagraphFont\"/><w:qFormat/><w:rPr><w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\" "
           "w:cs=\"Consolas\"/><w:sz w:val=\"20\"/><w:szCs w:val=\"20\"/><w:shd w:val=\"clear\" w:color=\"auto\" "
           "w:fill=\"F2F2F2\"/></w:rPr></w:style>"
           "<w:style w:type=\"table\" w:default=\"1\" w:styleId=\"TableNormal\"><w:name w:val=\"Normal Table\"/>"
           "<w:uiPriority w:val=\"99\"/><w:semiHidden/><w:unhideWhenUsed/><w:tblPr><w:tblInd w:w=\"0\" "
           "w:type=\"dxa\"/><w:tblCellMar><w:top w:w=\"0\" w:type=\"dxa\"/><w:left w:w=\"108\" w:type=\"dxa\"/>"
           "<w:bottom w:w=\"0\" w:type=\"dxa\"/><w:right w:w=\"108\" w:type=\"dxa\"/></w:tblCellMar></w:tblPr>"
           "</w:style>"
           "<w:style w:type=\"table\" w:styleId=\"TableGrid\"><w:name w:val=\"Table Grid\"/><w:basedOn "
           "w:val=\"TableNormal\"/><w:uiPriority w:val=\"39\"/><w:pPr><w:spacing w:before=\"40\" w:after=\"40\" "
           "w:line=\"240\" w:lineRule=\"auto\"/></w:pPr><w:tblPr><w:tblBorders>";
    for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"})
        out += "<w:" + std::string(side) + " w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"BFBFBF\"/>";
    out += "</w:tblBorders></w:tblPr></w:style></w:styles>";
    return out;
}

std::string docx_content_types() {
    const std::string type = "application/vnd.openxmlformats-officedocument.wordprocessingml.";
    return content_types_head() + content_override("/word/document.xml", type + "document.main+xml") +
           content_override("/word/styles.xml", type + "styles+xml") +
           content_override("/word/numbering.xml", type + "numbering+xml") + "</Types>";
}

}  // namespace

Result<std::string> markdown_to_docx(std::string_view markdown) {
    DocumentBuilder builder;
    builder.add_lines(split_lines(markdown));
    std::vector<PackagePart> parts;
    parts.push_back({"[Content_Types].xml", docx_content_types()});
    parts.push_back({"_rels/.rels", package_rels("word/document.xml")});
    parts.push_back({"word/document.xml", builder.document_xml()});
    parts.push_back({"word/_rels/document.xml.rels", builder.rels_xml()});
    parts.push_back({"word/styles.xml", docx_styles()});
    parts.push_back({"word/numbering.xml", builder.numbering_xml()});
    return zip_package(parts);
}

}  // namespace brind::docs
