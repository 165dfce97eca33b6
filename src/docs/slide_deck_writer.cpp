#include "docs/slide_deck_writer.hpp"

#include "docs/markdown_lines.hpp"
#include "docs/office_package.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace brind::docs {

namespace {

constexpr int k_max_slide_weight = 9;
constexpr std::size_t k_title_slide_max_chars = 181;
constexpr long k_slide_height = 6858000;
constexpr long k_content_width = 10820400;
constexpr long k_body_top = 1360000;
constexpr long k_body_height_beside_table = 1800000;
constexpr long k_table_gap = 180000;
constexpr long k_bottom_margin = 520000;
constexpr long k_min_table_height = 1400000;
constexpr long k_min_row_height = 320000;
constexpr long k_max_row_height = 620000;
// The deck's monospace face, for code.
constexpr std::string_view k_code_typeface = "Consolas";
constexpr int k_code_size = 1400;

struct Block {
    enum class Kind { paragraph, bullet, code, table };
    Kind kind = Kind::paragraph;
    std::string text;
    bool nested = false;
    std::vector<std::vector<std::string>> rows;
};

struct Section {
    std::optional<std::string> title;
    int level = 0;
    std::vector<Block> blocks;
    bool empty() const { return !title && blocks.empty(); }
};

struct Slide {
    std::string title;
    std::vector<Block> blocks;
    std::optional<std::string> subtitle;
    bool title_slide = false;
};

Block paragraph(std::string text) { return Block{Block::Kind::paragraph, std::move(text), false, {}}; }

std::vector<Section> read_sections(std::string_view markdown) {
    const auto lines = split_lines(markdown);
    std::vector<Section> sections;
    Section current;
    auto close = [&] {
        if (!current.empty()) sections.push_back(std::move(current));
        current = Section{};
    };
    for (std::size_t i = 0; i < lines.size();) {
        const std::string_view t = text::trim(lines[i]);
        if (t.empty()) {
            ++i;
        } else if (t.size() > 2 && (t.starts_with("```") || t.starts_with("~~~"))) {
            const std::string_view fence = t.substr(0, 3);
            std::vector<std::string> code;
            for (++i; i < lines.size(); ++i) {
                const std::string_view c = text::trim(lines[i]);
                if (c.size() > 2 && c.starts_with(fence)) break;
                code.emplace_back(lines[i]);
            }
            if (i < lines.size()) ++i;
            if (!code.empty()) current.blocks.push_back(Block{Block::Kind::code, text::join(code, "\n"), false, {}});
        } else if (is_rule_line(t)) {
            close();
            ++i;
        } else if (is_table_row_line(t) && i + 1 < lines.size() && is_table_separator(lines[i + 1])) {
            Block table{Block::Kind::table, {}, false, {split_table_row(lines[i])}};
            for (i += 2; i < lines.size() && is_table_row_line(lines[i]); ++i)
                table.rows.push_back(split_table_row(lines[i]));
            current.blocks.push_back(std::move(table));
        } else if (auto heading = parse_heading(lines[i])) {
            close();
            current.title = inline_plain_text(heading->text);
            current.level = heading->level;
            ++i;
        } else if (auto item = parse_list_item(lines[i])) {
            current.blocks.push_back(Block{Block::Kind::bullet, std::move(item->text), item->indent >= 2, {}});
            ++i;
        } else if (t.starts_with('>')) {
            current.blocks.push_back(paragraph(std::string(text::trim(t.substr(1)))));
            ++i;
        } else {
            current.blocks.push_back(paragraph(std::string(t)));
            ++i;
        }
    }
    close();
    return sections;
}

int block_weight(const Block& block) {
    if (block.kind == Block::Kind::table) return static_cast<int>(std::min<std::size_t>(block.rows.size(), 6)) + 2;
    return 1 + static_cast<int>(std::min<std::size_t>(text::char_count(block.text) / 110, 3));
}

bool has_text(const std::vector<Block>& blocks) {
    return std::any_of(blocks.begin(), blocks.end(), [](const Block& b) { return b.kind != Block::Kind::table; });
}

bool has_table(const std::vector<Block>& blocks) {
    return std::any_of(blocks.begin(), blocks.end(), [](const Block& b) { return b.kind == Block::Kind::table; });
}

long table_top(bool beside_text) {
    return beside_text ? k_body_top + k_body_height_beside_table + k_table_gap : k_body_top;
}

long table_height(bool beside_text) {
    return std::max(k_slide_height - table_top(beside_text) - k_bottom_margin, k_min_table_height);
}

// How many rows, the header included, a table frame holds at the smallest row height.
std::size_t table_row_capacity(bool beside_text) {
    return static_cast<std::size_t>(table_height(beside_text) / k_min_row_height);
}

// A table taller than its frame keeps what fits; the rest follows on slides of their own,
// each with the header row again, so that no row runs off the slide.
void append_slide_with_overflow(std::vector<Slide>& deck, Slide slide, const std::string& cont_title) {
    auto table = std::find_if(slide.blocks.begin(), slide.blocks.end(),
                              [](const Block& b) { return b.kind == Block::Kind::table; });
    const std::size_t capacity = table_row_capacity(has_text(slide.blocks));
    if (table == slide.blocks.end() || table->rows.size() <= capacity) {
        deck.push_back(std::move(slide));
        return;
    }
    auto rows = std::move(table->rows);
    table->rows.assign(rows.begin(), rows.begin() + static_cast<long>(capacity));
    deck.push_back(std::move(slide));
    const std::size_t per_slide = table_row_capacity(false) - 1;
    for (std::size_t at = capacity; at < rows.size(); at += per_slide) {
        Block part{Block::Kind::table, {}, false, {rows.front()}};
        const std::size_t end = std::min(rows.size(), at + per_slide);
        part.rows.insert(part.rows.end(), rows.begin() + static_cast<long>(at), rows.begin() + static_cast<long>(end));
        deck.push_back(Slide{cont_title, {std::move(part)}, std::nullopt, false});
    }
}

bool is_title_section(const Section& section) {
    if (!section.title || section.level != 1 || section.blocks.size() >= 3) return false;
    return std::all_of(section.blocks.begin(), section.blocks.end(), [](const Block& b) {
        return b.kind == Block::Kind::paragraph && text::char_count(b.text) < k_title_slide_max_chars;
    });
}

std::vector<Slide> plan_slides(std::vector<Section> sections) {
    std::vector<Slide> deck;
    if (sections.empty()) {
        deck.push_back(Slide{"Presentation", {}, "Created with BRINDLEMARSH", true});
        return deck;
    }
    for (std::size_t si = 0; si < sections.size(); ++si) {
        auto& section = sections[si];
        if (si == 0 && is_title_section(section)) {
            std::vector<std::string> lines;
            for (const auto& b : section.blocks) lines.push_back(inline_plain_text(b.text));
            std::string subtitle = text::join(lines, "\n");
            deck.push_back(Slide{*section.title, {}, subtitle.empty() ? std::nullopt : std::optional(subtitle), true});
            continue;
        }
        const std::string title = section.title ? *section.title
                                  : si == 0     ? std::string("Presentation")
                                                : "Slide " + std::to_string(deck.size() + 1);
        if (section.blocks.empty()) {
            deck.push_back(Slide{title, {}, std::nullopt, si == 0});
            continue;
        }
        const std::string cont_title = title + " (cont.)";
        std::vector<std::vector<Block>> groups(1);
        int weight = 0;
        for (auto& block : section.blocks) {
            const int w = block_weight(block);
            // A slide's text stands above its table: text that follows a table in the reply goes
            // on the next slide, so no slide shows it before what came first.
            const bool after_table = has_table(groups.back());
            if (!groups.back().empty() && (weight + w > k_max_slide_weight || after_table)) {
                groups.emplace_back();
                weight = 0;
            }
            weight += w;
            groups.back().push_back(std::move(block));
        }
        for (std::size_t g = 0; g < groups.size(); ++g)
            append_slide_with_overflow(deck, Slide{g == 0 ? title : cont_title, std::move(groups[g]), std::nullopt, false},
                                       cont_title);
    }
    return deck;
}

std::string text_box(int id, std::string_view name, std::string_view frame, std::string_view body_pr,
                     std::string_view paragraphs) {
    std::string out = "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"" + std::string(name) +
                      "\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm>";
    out += frame;
    out += "</a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom><a:noFill/></p:spPr><p:txBody>";
    out += body_pr;
    out += "<a:lstStyle/>";
    out += paragraphs;
    out += "</p:txBody></p:sp>";
    return out;
}

std::string bar(int id, std::string_view name, std::string_view frame, std::string_view colour) {
    return "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"" + std::string(name) +
           "\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm>" + std::string(frame) +
           "</a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom><a:solidFill><a:srgbClr val=\"" +
           std::string(colour) + "\"/></a:solidFill><a:ln><a:noFill/></a:ln></p:spPr></p:sp>";
}

std::string slide_open() {
    std::string out(k_xml_decl);
    out += "<p:sld xmlns:a=\"" + std::string(k_ns_drawing) + "\" xmlns:r=\"" + std::string(k_ns_office_rels) +
           "\" xmlns:p=\"" + std::string(k_ns_presentation) +
           "\"><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>"
           "<p:grpSpPr/>";
    return out;
}

constexpr std::string_view k_slide_close = "</p:spTree></p:cSld></p:sld>";

std::string title_slide_xml(const Slide& slide) {
    std::string out = slide_open();
    out += bar(2, "AccentBar", "<a:off x=\"0\" y=\"0\"/><a:ext cx=\"280000\" cy=\"6858000\"/>", "0F9D76");
    out += text_box(3, "Title", "<a:off x=\"950000\" y=\"1900000\"/><a:ext cx=\"10300000\" cy=\"1800000\"/>",
                    "<a:bodyPr wrap=\"square\" anchor=\"b\"/>",
                    "<a:p><a:pPr algn=\"l\"/>" + slide_runs(slide.title, 4000, true, "191A1C") + "</a:p>");
    if (slide.subtitle)
        out += text_box(4, "Subtitle", "<a:off x=\"950000\" y=\"3850000\"/><a:ext cx=\"10300000\" cy=\"1400000\"/>",
                        "<a:bodyPr wrap=\"square\" anchor=\"t\"/>",
                        "<a:p><a:pPr algn=\"l\"/>" + slide_runs(*slide.subtitle, 2000, false, "555B66") + "</a:p>");
    out += k_slide_close;
    return out;
}

// Code as written, one paragraph a line, in the monospace face: no inline markup is read.
std::string code_paragraphs(std::string_view code) {
    std::string out;
    bool first = true;
    for (const std::string_view line : text::split(code, "\n")) {
        out += first ? "<a:p><a:pPr><a:spcBef><a:spcPts val=\"1000\"/></a:spcBef></a:pPr>" : "<a:p>";
        first = false;
        out += "<a:r><a:rPr lang=\"en-US\" sz=\"" + std::to_string(k_code_size) +
               "\"><a:solidFill><a:srgbClr val=\"24262B\"/></a:solidFill><a:latin typeface=\"" +
               std::string(k_code_typeface) + "\"/><a:cs typeface=\"" + std::string(k_code_typeface) + "\"/></a:rPr><a:t>" +
               escape_xml(line) + "</a:t></a:r></a:p>";
    }
    return out;
}

std::string body_paragraphs(const std::vector<Block>& blocks) {
    // Beside code, text names the theme's face itself: readers carry the code's face on into
    // the paragraphs after it otherwise.
    const bool beside_code =
        std::any_of(blocks.begin(), blocks.end(), [](const Block& b) { return b.kind == Block::Kind::code; });
    std::string out;
    for (const auto& block : blocks) {
        if (block.kind == Block::Kind::paragraph) {
            out += "<a:p><a:pPr><a:spcBef><a:spcPts val=\"1000\"/></a:spcBef></a:pPr>";
        } else if (block.kind == Block::Kind::code) {
            out += code_paragraphs(block.text);
            continue;
        } else if (block.kind == Block::Kind::bullet) {
            out += block.nested ? "<a:p><a:pPr marL=\"571500\" indent=\"-228600\" lvl=\"1\">"
                                : "<a:p><a:pPr marL=\"285750\" indent=\"-228600\" lvl=\"0\">";
            out += "<a:spcBef><a:spcPts val=\"800\"/></a:spcBef><a:buClr><a:srgbClr val=\"0F9D76\"/></a:buClr>"
                   "<a:buChar char=\"\xE2\x80\xA2\"/></a:pPr>";
        } else {
            continue;
        }
        out += slide_runs(block.text, 1800, false, "24262B", beside_code);
        out += "</a:p>";
    }
    return out;
}

std::string table_xml(int id, const Block& table, bool beside_text) {
    const long y = table_top(beside_text);
    const long h = table_height(beside_text);
    std::size_t columns = 1;
    for (const auto& row : table.rows) columns = std::max(columns, row.size());
    const long width = k_content_width / static_cast<long>(columns);
    const long row_height =
        std::clamp(h / static_cast<long>(std::max<std::size_t>(table.rows.size(), 1)), k_min_row_height,
                   k_max_row_height);
    std::string out = "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"" + std::to_string(id) +
                      "\" name=\"Table\"/><p:cNvGraphicFramePr><a:graphicFrameLocks noGrp=\"1\"/>"
                      "</p:cNvGraphicFramePr><p:nvPr/></p:nvGraphicFramePr><p:xfrm><a:off x=\"685800\" y=\"" +
                      std::to_string(y) + "\"/><a:ext cx=\"10820400\" cy=\"" + std::to_string(h) +
                      "\"/></p:xfrm><a:graphic><a:graphicData uri=\"" + std::string(k_ns_drawing_table) +
                      "\"><a:tbl><a:tblPr firstRow=\"1\" bandRow=\"1\"/><a:tblGrid>";
    for (std::size_t j = 0; j < columns; ++j) out += "<a:gridCol w=\"" + std::to_string(width) + "\"/>";
    out += "</a:tblGrid>";
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        out += "<a:tr h=\"" + std::to_string(row_height) + "\">";
        const std::string_view fill = r == 0 ? "0F9D76" : (r % 2 == 1 ? "F6F6F8" : "FFFFFF");
        for (std::size_t j = 0; j < columns; ++j) {
            const std::string cell = j < table.rows[r].size() ? table.rows[r][j] : std::string();
            out += "<a:tc><a:txBody><a:bodyPr/><a:lstStyle/><a:p>";
            out += r == 0 ? slide_runs(cell, 1300, true, "FFFFFF") : slide_runs(cell, 1300, false, "191A1C");
            out += "</a:p></a:txBody><a:tcPr anchor=\"ctr\"><a:solidFill><a:srgbClr val=\"";
            out += fill;
            out += "\"/></a:solidFill></a:tcPr></a:tc>";
        }
        out += "</a:tr>";
    }
    out += "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>";
    return out;
}

std::string content_slide_xml(const Slide& slide, std::size_t number, std::size_t total) {
    std::string out = slide_open();
    int id = 2;
    out += bar(id++, "TopBar", "<a:off x=\"0\" y=\"0\"/><a:ext cx=\"12192000\" cy=\"95000\"/>", "0F9D76");
    out += text_box(id++, "Heading", "<a:off x=\"685800\" y=\"360000\"/><a:ext cx=\"10820400\" cy=\"760000\"/>",
                    "<a:bodyPr wrap=\"square\" anchor=\"ctr\"/>",
                    "<a:p>" + slide_runs(slide.title, 2800, true, "191A1C") + "</a:p>");
    out += bar(id++, "Rule", "<a:off x=\"685800\" y=\"1160000\"/><a:ext cx=\"10820400\" cy=\"18000\"/>", "E2E3E7");
    const bool text = has_text(slide.blocks);
    const auto table = std::find_if(slide.blocks.begin(), slide.blocks.end(),
                                    [](const Block& b) { return b.kind == Block::Kind::table; });
    if (text) {
        const std::string height = table != slide.blocks.end() ? "1800000" : "4800000";
        out += text_box(id++, "Body",
                        "<a:off x=\"685800\" y=\"1360000\"/><a:ext cx=\"10820400\" cy=\"" + height + "\"/>",
                        "<a:bodyPr wrap=\"square\" anchor=\"t\"/>", body_paragraphs(slide.blocks));
    }
    if (table != slide.blocks.end()) out += table_xml(id++, *table, text);
    out += text_box(id++, "Footer", "<a:off x=\"10300000\" y=\"6350000\"/><a:ext cx=\"1200000\" cy=\"340000\"/>",
                    "<a:bodyPr/>",
                    "<a:p><a:pPr algn=\"r\"/><a:r><a:rPr lang=\"en-US\" sz=\"1100\"><a:solidFill><a:srgbClr "
                    "val=\"8A8F99\"/></a:solidFill></a:rPr><a:t>" +
                        std::to_string(number) + " / " + std::to_string(total) + "</a:t></a:r></a:p>");
    out += k_slide_close;
    return out;
}

std::string namespaces_apr() {
    return "xmlns:a=\"" + std::string(k_ns_drawing) + "\" xmlns:r=\"" + std::string(k_ns_office_rels) +
           "\" xmlns:p=\"" + std::string(k_ns_presentation) + "\"";
}

std::string pptx_content_types(std::size_t slides) {
    std::string out = content_types_head();
    constexpr std::string_view type = "application/vnd.openxmlformats-officedocument.";
    out += content_override("/ppt/presentation.xml", std::string(type) + "presentationml.presentation.main+xml");
    out += content_override("/ppt/slideMasters/slideMaster1.xml", std::string(type) + "presentationml.slideMaster+xml");
    out += content_override("/ppt/slideLayouts/slideLayout1.xml", std::string(type) + "presentationml.slideLayout+xml");
    out += content_override("/ppt/theme/theme1.xml", std::string(type) + "theme+xml");
    for (std::size_t k = 1; k <= slides; ++k)
        out += content_override("/ppt/slides/slide" + std::to_string(k) + ".xml",
                                std::string(type) + "presentationml.slide+xml");
    out += "</Types>";
    return out;
}

std::string presentation_xml(std::size_t slides) {
    std::string out(k_xml_decl);
    out += "<p:presentation " + namespaces_apr() +
           "><p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/></p:sldMasterIdLst><p:sldIdLst>";
    for (std::size_t k = 1; k <= slides; ++k)
        out += "<p:sldId id=\"" + std::to_string(255 + k) + "\" r:id=\"rId" + std::to_string(k + 2) + "\"/>";
    out += "</p:sldIdLst><p:sldSz cx=\"12192000\" cy=\"6858000\" type=\"screen16x9\"/>"
           "<p:notesSz cx=\"6858000\" cy=\"9144000\"/></p:presentation>";
    return out;
}

std::string presentation_rels_xml(std::size_t slides) {
    std::string body = relationship("rId1", "slideMaster", "slideMasters/slideMaster1.xml") +
                       relationship("rId2", "theme", "theme/theme1.xml");
    for (std::size_t k = 1; k <= slides; ++k)
        body += relationship("rId" + std::to_string(k + 2), "slide", "slides/slide" + std::to_string(k) + ".xml");
    return relationships_part(body);
}

std::string master_xml() {
    return std::string(k_xml_decl) + "<p:sldMaster " + namespaces_apr() +
           "><p:cSld><p:bg><p:bgPr><a:solidFill><a:srgbClr val=\"FFFFFF\"/></a:solidFill><a:effectLst/></p:bgPr>"
           "</p:bg><p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>"
           "<p:grpSpPr/></p:spTree></p:cSld><p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" "
           "accent1=\"accent1\" accent2=\"accent2\" accent3=\"accent3\" accent4=\"accent4\" accent5=\"accent5\" "
           "accent6=\"accent6\" hlink=\"hlink\" folHlink=\"folHlink\"/><p:sldLayoutIdLst><p:sldLayoutId "
           "id=\"2147483649\" r:id=\"rId1\"/></p:sldLayoutIdLst></p:sldMaster>";
}

std::string layout_xml() {
    return std::string(k_xml_decl) + "<p:sldLayout " + namespaces_apr() +
           " type=\"blank\" preserve=\"1\"><p:cSld name=\"Blank\"><p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" "
           "name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/></p:spTree></p:cSld></p:sldLayout>";
}

std::string theme_xml() {
    std::string out(k_xml_decl);
    out += "<a:theme xmlns:a=\"" + std::string(k_ns_drawing) +
           "\" name=\"Brindlemarsh\"><a:themeElements><a:clrScheme name=\"Brindlemarsh\">";
    constexpr std::pair<std::string_view, std::string_view> colours[] = {
        {"dk1", "191A1C"},     {"lt1", "FFFFFF"},     {"dk2", "334155"},     {"lt2", "F6F6F8"},
        {"accent1", "0F9D76"}, {"accent2", "0B8060"}, {"accent3", "3B82F6"}, {"accent4", "F59E0B"},
        {"accent5", "6366F1"}, {"accent6", "EC4899"}, {"hlink", "0F9D76"},   {"folHlink", "0B8060"},
    };
    for (const auto& [name, rgb] : colours)
        out += "<a:" + std::string(name) + "><a:srgbClr val=\"" + std::string(rgb) + "\"/></a:" + std::string(name) +
               ">";
    out += "</a:clrScheme><a:fontScheme name=\"Brindlemarsh\"><a:majorFont><a:latin typeface=\"Calibri\"/>"
           "<a:ea typeface=\"\"/><a:cs typeface=\"\"/></a:majorFont><a:minorFont><a:latin typeface=\"Calibri\"/>"
           "<a:ea typeface=\"\"/><a:cs typeface=\"\"/></a:minorFont></a:fontScheme><a:fmtScheme name=\"Brindlemarsh\">";
    const std::string fill = "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>";
    out += "<a:fillStyleLst>" + fill + fill + fill + "</a:fillStyleLst><a:lnStyleLst>";
    for (const char* w : {"9525", "19050", "25400"}) out += "<a:ln w=\"" + std::string(w) + "\">" + fill + "</a:ln>";
    out += "</a:lnStyleLst><a:effectStyleLst>";
    for (int i = 0; i < 3; ++i) out += "<a:effectStyle><a:effectLst/></a:effectStyle>";
    out += "</a:effectStyleLst><a:bgFillStyleLst>" + fill + fill + fill +
           "</a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>";
    return out;
}

}  // namespace

std::string slide_runs(std::string_view text, int size, bool bold, std::string_view colour, bool theme_face) {
    const std::string head = "<a:r><a:rPr lang=\"en-US\" sz=\"" + std::to_string(size) + "\"";
    const std::string tail = "><a:solidFill><a:srgbClr val=\"" + std::string(colour) + "\"/></a:solidFill>" +
                             std::string(theme_face ? "<a:latin typeface=\"+mn-lt\"/><a:cs typeface=\"+mn-cs\"/>" : "") +
                             "</a:rPr><a:t>";
    const auto runs = parse_inline_runs(text);
    if (runs.empty()) return head + (bold ? " b=\"1\"" : "") + tail + "</a:t></a:r>";
    std::string out;
    for (const auto& run : runs) {
        out += head;
        if (bold || run.bold) out += " b=\"1\"";
        if (run.italic) out += " i=\"1\"";
        out += tail + escape_xml(run.text) + "</a:t></a:r>";
    }
    return out;
}

Result<std::string> markdown_to_pptx(std::string_view markdown) {
    const auto deck = plan_slides(read_sections(markdown));
    const std::size_t total = deck.size();
    std::vector<PackagePart> parts;
    parts.push_back({"[Content_Types].xml", pptx_content_types(total)});
    parts.push_back({"_rels/.rels", package_rels("ppt/presentation.xml")});
    parts.push_back({"ppt/presentation.xml", presentation_xml(total)});
    parts.push_back({"ppt/_rels/presentation.xml.rels", presentation_rels_xml(total)});
    parts.push_back({"ppt/slideMasters/slideMaster1.xml", master_xml()});
    parts.push_back({"ppt/slideMasters/_rels/slideMaster1.xml.rels",
                     relationships_part(relationship("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml") +
                          relationship("rId2", "theme", "../theme/theme1.xml"))});
    parts.push_back({"ppt/slideLayouts/slideLayout1.xml", layout_xml()});
    parts.push_back({"ppt/slideLayouts/_rels/slideLayout1.xml.rels",
                     relationships_part(relationship("rId1", "slideMaster", "../slideMasters/slideMaster1.xml"))});
    parts.push_back({"ppt/theme/theme1.xml", theme_xml()});
    const std::string slide_rels = relationships_part(relationship("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"));
    for (std::size_t k = 1; k <= total; ++k) {
        const auto& slide = deck[k - 1];
        const std::string n = std::to_string(k);
        parts.push_back({"ppt/slides/slide" + n + ".xml",
                         slide.title_slide ? title_slide_xml(slide) : content_slide_xml(slide, k, total)});
        parts.push_back({"ppt/slides/_rels/slide" + n + ".xml.rels", slide_rels});
    }
    return zip_package(parts);
}

}  // namespace brind::docs
