// The Word writer and its inline runs: whole packages against parts written by hand, and the
// line and inline rules as tables of cases.
#include "docs/word_runs.hpp"
#include "docs/word_writer.hpp"

#include "docs/office_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brind;
using namespace brind::docs;
using brind::testing::count_of;
using brind::testing::element;
using brind::testing::k_decl;
using brind::testing::open_package;
using brind::testing::Package;
using brind::testing::xml;

namespace {

const std::string k_w = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";
const std::string k_rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
const std::string k_sect = xml(R"(<w:sectPr><w:pgSz w:w="12240" w:h="15840"/>
  <w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="720" w:footer="720" w:gutter="0"/>
  </w:sectPr></w:body></w:document>)");

std::string document(std::string_view body) {
    return std::string(k_decl) + "<w:document " + k_w +
           R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><w:body>)" + xml(body) +
           k_sect;
}

std::string body_of(const Package& p) {
    const std::string& d = p.part("word/document.xml");
    const auto start = d.find("<w:body>") + 8;
    return d.substr(start, d.find("<w:sectPr>") - start);
}

std::string body(std::string_view markdown) { return body_of(open_package(markdown_to_docx(markdown))); }

std::string r(std::string_view text, std::string_view props = "") {
    return "<w:r>" + (props.empty() ? std::string() : "<w:rPr>" + std::string(props) + "</w:rPr>") +
           R"(<w:t xml:space="preserve">)" + std::string(text) + "</w:t></w:r>";
}

std::string inline_runs(std::string_view line, bool header = false) {
    WordLinks links;
    return word_inline_runs(line, links, header);
}

std::string level(int n, std::string_view format, std::string_view text, int left) {
    return R"(<w:lvl w:ilvl=")" + std::to_string(n) + R"("><w:start w:val="1"/><w:numFmt w:val=")" + std::string(format) +
           R"("/><w:lvlText w:val=")" + std::string(text) + R"("/><w:lvlJc w:val="left"/><w:pPr><w:ind w:left=")" +
           std::to_string(left) + R"(" w:hanging="360"/></w:pPr></w:lvl>)";
}

const std::string k_abstract_bullets =
    R"(<w:abstractNum w:abstractNumId="0"><w:multiLevelType w:val="multilevel"/>)" + level(0, "bullet", "•", 720) +
    level(1, "bullet", "◦", 1080) + level(2, "bullet", "▪", 1440) + level(3, "bullet", "•", 1800) +
    level(4, "bullet", "◦", 2160) + level(5, "bullet", "▪", 2520) + level(6, "bullet", "•", 2880) +
    level(7, "bullet", "◦", 3240) + level(8, "bullet", "▪", 3600) + "</w:abstractNum>";
const std::string k_abstract_numbers =
    R"(<w:abstractNum w:abstractNumId="1"><w:multiLevelType w:val="multilevel"/>)" + level(0, "decimal", "%1.", 720) +
    level(1, "lowerLetter", "%2.", 1080) + level(2, "lowerRoman", "%3.", 1440) + level(3, "decimal", "%4.", 1800) +
    level(4, "lowerLetter", "%5.", 2160) + level(5, "lowerRoman", "%6.", 2520) + level(6, "decimal", "%7.", 2880) +
    level(7, "lowerLetter", "%8.", 3240) + level(8, "lowerRoman", "%9.", 3600) + "</w:abstractNum>";

std::string numbering(std::string_view nums) {
    return std::string(k_decl) + "<w:numbering " + k_w + ">" + k_abstract_bullets + k_abstract_numbers +
           R"(<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num>)" + std::string(nums) + "</w:numbering>";
}

std::string heading_style(int n, int size, int before, std::string_view italic) {
    const std::string s = std::to_string(size);
    return R"(<w:style w:type="paragraph" w:styleId="Heading)" + std::to_string(n) + R"("><w:name w:val="heading )" +
           std::to_string(n) +
           R"("/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:uiPriority w:val="9"/><w:qFormat/><w:pPr><w:keepNext/>)"
           R"(<w:spacing w:before=")" + std::to_string(before) + R"(" w:after="120"/><w:outlineLvl w:val=")" +
           std::to_string(n - 1) + R"("/></w:pPr><w:rPr><w:b/>)" + std::string(italic) +
           R"(<w:color w:val="1F2A44"/><w:sz w:val=")" + s + R"("/><w:szCs w:val=")" + s + R"("/></w:rPr></w:style>)";
}

}  // namespace

TEST(WordGolden, EmptyAnswerIsOneEmptyParagraphAndTheFixedParts) {
    const auto p = open_package(markdown_to_docx(""));
    EXPECT_EQ(p.names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "word/document.xml",
                                                 "word/_rels/document.xml.rels", "word/styles.xml",
                                                 "word/numbering.xml"}));
    EXPECT_EQ(p.part("[Content_Types].xml"), std::string(k_decl) + xml(R"(
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
 <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
 <Default Extension="xml" ContentType="application/xml"/>
 <Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>
 <Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>
 <Override PartName="/word/numbering.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml"/>
</Types>)"));
    const std::string rels_open =
        std::string(k_decl) + R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    EXPECT_EQ(p.part("_rels/.rels"), rels_open + R"(<Relationship Id="rId1" Type=")" + k_rel +
                                         R"(officeDocument" Target="word/document.xml"/></Relationships>)");
    EXPECT_EQ(p.part("word/document.xml"), document("<w:p/>"));
    EXPECT_EQ(p.part("word/_rels/document.xml.rels"),
              rels_open + R"(<Relationship Id="rId1" Type=")" + k_rel + R"(styles" Target="styles.xml"/>)" +
                  R"(<Relationship Id="rId2" Type=")" + k_rel + R"(numbering" Target="numbering.xml"/></Relationships>)");
    EXPECT_EQ(p.part("word/numbering.xml"), numbering(""));
    std::string borders;
    for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"})
        borders += "<w:" + std::string(side) + R"( w:val="single" w:sz="4" w:space="0" w:color="BFBFBF"/>)";
    EXPECT_EQ(p.part("word/styles.xml"), std::string(k_decl) + "<w:styles " + k_w + ">" + xml(R"(
<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:eastAsia="Calibri" w:cs="Calibri"/>
 <w:sz w:val="22"/><w:szCs w:val="22"/><w:lang w:val="en-US"/></w:rPr></w:rPrDefault>
 <w:pPrDefault><w:pPr><w:spacing w:after="160" w:line="276" w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults>
<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style>)") +
                                              heading_style(1, 32, 360, "") + heading_style(2, 28, 360, "") +
                                              heading_style(3, 26, 240, "") + heading_style(4, 24, 240, "") +
                                              heading_style(5, 22, 240, "") + heading_style(6, 22, 240, "<w:i/>") + xml(R"(
<w:style w:type="paragraph" w:styleId="Code"><w:name w:val="Code"/><w:basedOn w:val="Normal"/><w:qFormat/>
 <w:pPr><w:shd w:val="clear" w:color="auto" w:fill="F2F2F2"/><w:spacing w:after="0" w:line="240" w:lineRule="auto"/></w:pPr>
 <w:rPr><w:rFonts w:ascii="Consolas" w:hAnsi="Consolas" w:cs="Consolas"/><w:sz w:val="20"/><w:szCs w:val="20"/></w:rPr></w:style>
<w:style w:type="paragraph" w:styleId="Quote"><w:name w:val="Quote"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/>
 <w:uiPriority w:val="29"/><w:qFormat/><w:pPr><w:pBdr><w:left w:val="single" w:sz="18" w:space="8" w:color="BFBFBF"/></w:pBdr>
 <w:ind w:left="360"/></w:pPr><w:rPr><w:i/><w:color w:val="595959"/></w:rPr></w:style>
<w:style w:type="paragraph" w:styleId="ListParagraph"><w:name w:val="List Paragraph"/><w:basedOn w:val="Normal"/>
 <w:uiPriority w:val="34"/><w:qFormat/><w:pPr><w:spacing w:after="60"/><w:ind w:left="720"/></w:pPr></w:style>
<w:style w:type="character" w:default="1" w:styleId="DefaultParagraphFont"><w:name w:val="Default Paragraph Font"/>
 <w:uiPriority w:val="1"/><w:semiHidden/><w:unhideWhenUsed/></w:style>
<w:style w:type="character" w:styleId="Hyperlink"><w:name w:val="Hyperlink"/><w:basedOn w:val="DefaultParagraphFont"/>
 <w:uiPriority w:val="99"/><w:unhideWhenUsed/><w:rPr><w:color w:val="0563C1"/><w:u w:val="single"/></w:rPr></w:style>
<w:style w:type="character" w:styleId="CodeChar"><w:name w:val="Inline Code"/><w:basedOn w:val="DefaultParagraphFont"/>
 <w:qFormat/><w:rPr><w:rFonts w:ascii="Consolas" w:hAnsi="Consolas" w:cs="Consolas"/><w:sz w:val="20"/><w:szCs w:val="20"/>
 <w:shd w:val="clear" w:color="auto" w:fill="F2F2F2"/></w:rPr></w:style>
<w:style w:type="table" w:default="1" w:styleId="TableNormal"><w:name w:val="Normal Table"/><w:uiPriority w:val="99"/>
 <w:semiHidden/><w:unhideWhenUsed/><w:tblPr><w:tblInd w:w="0" w:type="dxa"/><w:tblCellMar><w:top w:w="0" w:type="dxa"/>
 <w:left w:w="108" w:type="dxa"/><w:bottom w:w="0" w:type="dxa"/><w:right w:w="108" w:type="dxa"/></w:tblCellMar></w:tblPr></w:style>
<w:style w:type="table" w:styleId="TableGrid"><w:name w:val="Table Grid"/><w:basedOn w:val="TableNormal"/>
 <w:uiPriority w:val="39"/><w:pPr><w:spacing w:before="40" w:after="40" w:line="240" w:lineRule="auto"/></w:pPr>
 <w:tblPr><w:tblBorders>)") + borders + "</w:tblBorders></w:tblPr></w:style></w:styles>");
}

TEST(WordGolden, HeadingsListsTableAndLinks) {
    const auto p = open_package(markdown_to_docx("# Title ###\nSee [site](https://a.example/?x=1&y=2) and [doc](./n.md).\n"
                                                 "1. one\n2. two\n   - inner\n\n4. four\n"
                                                 "| a | b |\n|---|:-:|\n| 1 | 2 | 3 |\n"
                                                 "> quoted\n---\n```\n\tcode\n```"));
    const std::string numbered = R"(<w:pStyle w:val="ListParagraph"/><w:numPr>)";
    EXPECT_EQ(p.part("word/document.xml"), document(
        R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr>)" + r("Title") + "</w:p>" +
        "<w:p>" + r("See ") + R"(<w:hyperlink r:id="rId10" w:history="1">)" + r("site", R"(<w:rStyle w:val="Hyperlink"/>)") +
        "</w:hyperlink>" + r(" and ") + r("doc") + r(".") + "</w:p>" +
        "<w:p><w:pPr>" + numbered + R"(<w:ilvl w:val="0"/><w:numId w:val="2"/></w:numPr></w:pPr>)" + r("one") + "</w:p>" +
        "<w:p><w:pPr>" + numbered + R"(<w:ilvl w:val="0"/><w:numId w:val="2"/></w:numPr></w:pPr>)" + r("two") + "</w:p>" +
        "<w:p><w:pPr>" + numbered + R"(<w:ilvl w:val="1"/><w:numId w:val="1"/></w:numPr></w:pPr>)" + r("inner") + "</w:p>" +
        "<w:p><w:pPr>" + numbered + R"(<w:ilvl w:val="0"/><w:numId w:val="3"/></w:numPr></w:pPr>)" + r("four") + "</w:p>" +
        R"(<w:tbl><w:tblPr><w:tblStyle w:val="TableGrid"/><w:tblW w:w="5000" w:type="pct"/></w:tblPr>
          <w:tblGrid><w:gridCol w:w="4680"/><w:gridCol w:w="4680"/></w:tblGrid>
          <w:tr><w:trPr><w:tblHeader/></w:trPr>
          <w:tc><w:tcPr><w:tcW w:w="4680" w:type="dxa"/><w:shd w:val="clear" w:color="auto" w:fill="F2F2F2"/></w:tcPr><w:p>)" +
        r("a", "<w:b/>") + R"(</w:p></w:tc>
          <w:tc><w:tcPr><w:tcW w:w="4680" w:type="dxa"/><w:shd w:val="clear" w:color="auto" w:fill="F2F2F2"/></w:tcPr><w:p>)" +
        r("b", "<w:b/>") + R"(</w:p></w:tc></w:tr>
          <w:tr><w:tc><w:tcPr><w:tcW w:w="4680" w:type="dxa"/></w:tcPr><w:p>)" + r("1") + R"(</w:p></w:tc>
          <w:tc><w:tcPr><w:tcW w:w="4680" w:type="dxa"/></w:tcPr><w:p>)" + r("2") + R"(</w:p></w:tc></w:tr>
          </w:tbl><w:p><w:pPr><w:spacing w:after="0"/></w:pPr></w:p>)" +
        R"(<w:p><w:pPr><w:pStyle w:val="Quote"/></w:pPr>)" + r("quoted") + "</w:p>" +
        R"(<w:p><w:pPr><w:pBdr><w:bottom w:val="single" w:sz="6" w:space="1" w:color="BFBFBF"/></w:pBdr></w:pPr></w:p>)" +
        R"(<w:p><w:pPr><w:pStyle w:val="Code"/><w:spacing w:after="160"/></w:pPr>)" + r("    code") + "</w:p>"));
    EXPECT_EQ(p.part("word/_rels/document.xml.rels"),
              std::string(k_decl) + R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" +
                  R"(<Relationship Id="rId1" Type=")" + k_rel + R"(styles" Target="styles.xml"/>)" +
                  R"(<Relationship Id="rId2" Type=")" + k_rel + R"(numbering" Target="numbering.xml"/>)" +
                  R"(<Relationship Id="rId10" Type=")" + k_rel +
                  R"(hyperlink" Target="https://a.example/?x=1&amp;y=2" TargetMode="External"/></Relationships>)");
    EXPECT_EQ(p.part("word/numbering.xml"),
              numbering(R"(<w:num w:numId="2"><w:abstractNumId w:val="1"/><w:lvlOverride w:ilvl="0"><w:startOverride w:val="1"/></w:lvlOverride></w:num>)"
                        R"(<w:num w:numId="3"><w:abstractNumId w:val="1"/><w:lvlOverride w:ilvl="0"><w:startOverride w:val="4"/></w:lvlOverride></w:num>)"));
}

TEST(WordLines, ClassifiedInOrder) {
    const std::string list = R"(<w:pStyle w:val="ListParagraph"/>)";
    const struct {
        std::string markdown, body;
    } cases[] = {
        {"one\ntwo", "<w:p>" + r("one") + "</w:p><w:p>" + r("two") + "</w:p>"},
        {"# C#", R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr>)" + r("C#") + "</w:p>"},
        {"#", R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr></w:p>)"},
        {"## ###", R"(<w:p><w:pPr><w:pStyle w:val="Heading2"/></w:pPr>)" + r("###") + "</w:p>"},
        {"#hashtag", "<w:p>" + r("#hashtag") + "</w:p>"},
        {"####### x", "<w:p>" + r("####### x") + "</w:p>"},
        {"- - -", R"(<w:p><w:pPr><w:pBdr><w:bottom w:val="single" w:sz="6" w:space="1" w:color="BFBFBF"/></w:pBdr></w:pPr></w:p>)"},
        {"___", R"(<w:p><w:pPr><w:pBdr><w:bottom w:val="single" w:sz="6" w:space="1" w:color="BFBFBF"/></w:pBdr></w:pPr></w:p>)"},
        {"> > nested >", R"(<w:p><w:pPr><w:pStyle w:val="Quote"/></w:pPr>)" + r("nested &gt;") + "</w:p>"},
        {">", R"(<w:p><w:pPr><w:pStyle w:val="Quote"/></w:pPr></w:p>)"},
        {"- [x] done", "<w:p><w:pPr>" + list + R"(<w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr></w:pPr>)" + r("☑ done") + "</w:p>"},
        {"* [ ] todo", "<w:p><w:pPr>" + list + R"(<w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr></w:pPr>)" + r("☐ todo") + "</w:p>"},
        {"- [ ]", "<w:p><w:pPr>" + list + R"(<w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr></w:pPr>)" + r("[ ]") + "</w:p>"},
        {"- ", "<w:p><w:pPr>" + list + R"(<w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr></w:pPr></w:p>)"},
        {"-item", "<w:p>" + r("-item") + "</w:p>"},
        {"1234567890. ten digits", "<w:p>" + r("1234567890. ten digits") + "</w:p>"},
        {"- a\n  text", "<w:p><w:pPr>" + list + R"(<w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr></w:pPr>)" + r("a") +
                             "</w:p><w:p><w:pPr>" + list + R"(<w:ind w:left="720"/></w:pPr>)" + r("text") + "</w:p>"},
        {"| a |\nno separator", "<w:p>" + r("| a |") + "</w:p><w:p>" + r("no separator") + "</w:p>"},
        {"````\ncode\n```\n````", R"(<w:p><w:pPr><w:pStyle w:val="Code"/></w:pPr>)" + r("code") + R"(</w:p><w:p><w:pPr><w:pStyle w:val="Code"/><w:spacing w:after="160"/></w:pPr>)" +
                                    r("```") + R"(</w:p>)"},
        {"```\n```", R"(<w:p><w:pPr><w:pStyle w:val="Code"/><w:spacing w:after="160"/></w:pPr></w:p>)"},
        {"~~~\n**a**\n\n", R"(<w:p><w:pPr><w:pStyle w:val="Code"/></w:pPr>)" + r("**a**") +
                               R"(</w:p><w:p><w:pPr><w:pStyle w:val="Code"/></w:pPr></w:p><w:p><w:pPr><w:pStyle w:val="Code"/><w:spacing w:after="160"/></w:pPr></w:p>)"},
        // Code keeps no character that XML forbids: a form feed and U+FFFF go, a tab is four spaces.
        {"```\na\fb\tc\xEF\xBF\xBF\r\n```", R"(<w:p><w:pPr><w:pStyle w:val="Code"/><w:spacing w:after="160"/></w:pPr>)" + r("ab    c") + "</w:p>"},
        {"## References\n- A. Author\nplain", R"(<w:p><w:pPr><w:pStyle w:val="Heading2"/></w:pPr>)" + r("References") + "</w:p><w:p><w:pPr>" + list +
                                                  R"(<w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr><w:ind w:left="720" w:hanging="720"/></w:pPr>)" +
                                                  r("A. Author") + R"(</w:p><w:p><w:pPr><w:ind w:left="720" w:hanging="720"/></w:pPr>)" + r("plain") + "</w:p>"},
    };
    for (const auto& c : cases) EXPECT_EQ(body(c.markdown), xml(c.body)) << c.markdown;
}

TEST(WordLines, ReferencesHeadingsSetTheFlagAndOthersClearIt) {
    const std::string hanging = R"(<w:ind w:left="720" w:hanging="720"/>)";
    for (const char* heading : {"## Works Cited:", "# BIBLIOGRAPHY", "### mga sanggunian ::", "## Talasanggunian"})
        EXPECT_NE(body(std::string(heading) + "\nx").find(hanging), std::string::npos) << heading;
    EXPECT_EQ(body("## References\n## Notes\nx").find(hanging), std::string::npos);
    EXPECT_EQ(body("## Reference\nx").find(hanging), std::string::npos);
}

TEST(WordLines, ListLevelsAndNumbering) {
    auto levels = [](const std::string& md) {
        const std::string b = body(md);
        std::string out;
        for (auto at = b.find("<w:ilvl w:val=\""); at != std::string::npos; at = b.find("<w:ilvl w:val=\"", at + 1)) {
            out += b.substr(at + 15, b.find('"', at + 15) - at - 15);
            const auto id = b.find("<w:numId w:val=\"", at) + 16;
            out += ":" + b.substr(id, b.find('"', id) - id) + " ";
        }
        return out;
    };
    std::string deep;
    for (int i = 0; i < 11; ++i) deep += std::string(2 * i, ' ') + "- d\n";
    const struct {
        std::string markdown, levels;
    } cases[] = {
        {"- a\n  - b\n    - c", "0:1 1:1 2:1 "},
        {"1. a\n2. b\n3. c\n\n4. d", "0:2 0:2 0:2 0:3 "},
        {"3. x\n4. y", "0:2 0:2 "},
        {"1. a\n   1. b\n2. c\n   1. d", "0:2 1:3 0:2 1:4 "},
        {"- a\n1. b\n- c\n2. d", "0:1 0:2 0:1 0:3 "},
        {"\t- tab\n    - four", "0:1 0:1 "},
        {"  - a\n- b\n  - c", "0:1 0:1 1:1 "},
        {deep, "0:1 1:1 2:1 3:1 4:1 5:1 6:1 7:1 8:1 8:1 8:1 "},
        {"1. a\n# H\n1. b", "0:2 0:3 "},
        {"1) a\n2)\tb", "0:2 0:2 "},
    };
    for (const auto& c : cases) EXPECT_EQ(levels(c.markdown), c.levels) << c.markdown;
    const auto p = open_package(markdown_to_docx("3. x\n   7. y"));
    EXPECT_NE(p.part("word/numbering.xml").find(R"(<w:num w:numId="3"><w:abstractNumId w:val="1"/><w:lvlOverride w:ilvl="1"><w:startOverride w:val="7"/>)"),
              std::string::npos);
}

TEST(WordRuns, InlineMarkdown) {
    const struct {
        std::string line, runs;
    } cases[] = {
        {"**bold** and *italic*", r("bold", "<w:b/>") + r(" and ") + r("italic", "<w:i/>")},
        {"**", r("**")},
        {"~~gone~~", r("gone", "<w:strike/>")},
        {"~x~", r("~x~")},
        {"`a  b` x", r("a  b", R"(<w:rStyle w:val="CodeChar"/>)") + r(" x")},
        {"`` a ` b ``", r("a ` b", R"(<w:rStyle w:val="CodeChar"/>)")},
        {"``", r("``")},
        {"` `", r("", R"(<w:rStyle w:val="CodeChar"/>)")},
        {"unmatched ` tick", r("unmatched ` tick")},
        {"\\*not italic\\*", r("*not italic*")},
        {"a\\b \\", r("a\\b \\")},
        {"![chart](chart.png) here", r("chart here")},
        {"!not", r("!not")},
        {"[doc](./notes.md)", r("doc")},
        {"[x]", r("[x]")},
        {"[a [b] c](mailto:x)", R"(<w:hyperlink r:id="rId10" w:history="1">)" + r("a [b] c", R"(<w:rStyle w:val="Hyperlink"/>)") + "</w:hyperlink>"},
        {"**[b](HTTP://X.Y)**", R"(<w:hyperlink r:id="rId10" w:history="1">)" + r("b", R"(<w:rStyle w:val="Hyperlink"/><w:b/>)") + "</w:hyperlink>"},
        {"[t](<https://a>)", R"(<w:hyperlink r:id="rId10" w:history="1">)" + r("t", R"(<w:rStyle w:val="Hyperlink"/>)") + "</w:hyperlink>"},
        {"[e]()", r("e")},
        {"\\[a](http://x)", r("[a](http://x)")},
        {"[[a](http://x)", r("[") + R"(<w:hyperlink r:id="rId10" w:history="1">)" + r("a", R"(<w:rStyle w:val="Hyperlink"/>)") + "</w:hyperlink>"},
        {"[a\\]b](http://x)", R"(<w:hyperlink r:id="rId10" w:history="1">)" + r("a]b", R"(<w:rStyle w:val="Hyperlink"/>)") + "</w:hyperlink>"},
        {"[x](\\)\\\\[b](c)", r("x") + r("\\") + r("b")},
        {"[a](b) [c](d) ((", r("a") + r(" ") + r("c") + r(" ((")},
        {"``x` `y``", r("x` `y", R"(<w:rStyle w:val="CodeChar"/>)")},
        {"` `` ` ``", r("``", R"(<w:rStyle w:val="CodeChar"/>)") + r(" ``")},
        {"[s](< https://a >)", r("s")},  // the brackets go after the trimming: a space is left
        {"snake_case_name", r("snake_case_name")},
        {"2*3*4", r("2") + r("3", "<w:i/>") + r("4")},
        {"_a_ b", r("a", "<w:i/>") + r(" b")},
        {"* not *", r("* not *")},
        {"**open", r("**open")},
        {"*open", r("*open")},
        {"a\tb\x0B" "c\x0C" "d\xC2\x85" "e\xEF\xBF\xBE", r("a bcde")},
        {"\"q\" & 'a' <t>", r("&quot;q&quot; &amp; 'a' &lt;t&gt;")},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(inline_runs(c.line), xml(c.runs)) << c.line;
    EXPECT_EQ(inline_runs("**x**", true), r("x**"));
    EXPECT_EQ(inline_runs("h", true), r("h", "<w:b/>"));
}

TEST(WordRuns, LinksAreNumberedFromTenInDocumentOrder) {
    WordLinks links;
    EXPECT_NE(word_inline_runs("[a](https://one) [b](ftp://no) [c](mailto:m@x)", links).find(R"(r:id="rId11")"),
              std::string::npos);
    EXPECT_EQ(links, (WordLinks{"https://one", "mailto:m@x"}));
    const auto p = open_package(markdown_to_docx("[a](http://a)\n| h |\n|---|\n| [b](http://b) |\n"));
    EXPECT_NE(p.part("word/_rels/document.xml.rels").find(R"(Id="rId11" Type=")" + k_rel + R"(hyperlink" Target="http://b")"),
              std::string::npos);
}

TEST(WordRuns, TableCells) {
    const struct {
        std::string line;
        std::vector<std::string> cells;
    } cases[] = {
        {"| a | b |", {"a", "b"}},
        {"| a \\| b |", {"a \\| b"}},
        {"| a | b \\|", {"a", "b \\|"}},
        {"|", {""}},
        {"", {""}},
        {"|| x", {"", "x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(word_table_cells(c.line), c.cells) << c.line;
    WordLinks links;
    const std::string table = word_table("| a \\| b |", {"| 1 |"}, links);
    EXPECT_NE(table.find(r("a | b", "<w:b/>")), std::string::npos) << table;
    EXPECT_NE(table.find(R"(<w:gridCol w:w="9360"/>)"), std::string::npos);
    // A body row shorter than the header gets empty cells.
    const std::string short_row = word_table("| a | b | c |", {"| 1 |"}, links);
    EXPECT_EQ(count_of(short_row, "<w:p></w:p>"), 2u);
    EXPECT_NE(short_row.find(R"(<w:gridCol w:w="3120"/>)"), std::string::npos);
}
