// The slide deck writer: fixed parts and whole slides against XML written by hand, and the
// planning and layout rules as tables of cases.
#include "docs/slide_deck_writer.hpp"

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

constexpr std::string_view k_ns = R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
                                  R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )"
                                  R"(xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main")";

std::string slide(std::string_view shapes) {
    return std::string(k_decl) + "<p:sld " + std::string(k_ns) +
           R"(><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>)" +
           xml(shapes) + "</p:spTree></p:cSld></p:sld>";
}

std::string run(std::string_view text, int size, std::string_view colour, std::string_view flags = "") {
    return R"(<a:r><a:rPr lang="en-US" sz=")" + std::to_string(size) + "\"" + std::string(flags) +
           R"(><a:solidFill><a:srgbClr val=")" + std::string(colour) + R"("/></a:solidFill></a:rPr><a:t>)" +
           std::string(text) + "</a:t></a:r>";
}

std::size_t slide_count(const Package& p) { return count_of(p.part("ppt/presentation.xml"), "<p:sldId "); }

std::string slide_part(const Package& p, std::size_t k) { return p.part("ppt/slides/slide" + std::to_string(k) + ".xml"); }

// The words of one named shape of slide k, its runs' texts joined.
std::string shape_text(const Package& p, std::size_t k, std::string_view name) {
    const std::string shape = element(slide_part(p, k), "name=\"" + std::string(name) + "\"", "</p:sp>");
    std::string out;
    for (auto at = shape.find("<a:t>"); at != std::string::npos; at = shape.find("<a:t>", at + 1))
        out += shape.substr(at + 5, shape.find("</a:t>", at) - at - 5) + "|";
    return out;
}

std::string titles(const Package& p) {
    std::string out;
    for (std::size_t k = 1; k <= slide_count(p); ++k) {
        const std::string& s = slide_part(p, k);
        const bool title_slide = s.find("name=\"AccentBar\"") != std::string::npos;
        out += (title_slide ? "T:" : "") + shape_text(p, k, title_slide ? "Title" : "Heading");
    }
    return out;
}

const std::string k_top = R"(
<p:sp><p:nvSpPr><p:cNvPr id="2" name="TopBar"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off x="0" y="0"/>
 <a:ext cx="12192000" cy="95000"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom><a:solidFill>
 <a:srgbClr val="0F9D76"/></a:solidFill><a:ln><a:noFill/></a:ln></p:spPr></p:sp>
<p:sp><p:nvSpPr><p:cNvPr id="3" name="Heading"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm>
 <a:off x="685800" y="360000"/><a:ext cx="10820400" cy="760000"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/>
 </a:prstGeom><a:noFill/></p:spPr><p:txBody><a:bodyPr wrap="square" anchor="ctr"/><a:lstStyle/><a:p>)";

const std::string k_rule = R"(</a:p></p:txBody></p:sp>
<p:sp><p:nvSpPr><p:cNvPr id="4" name="Rule"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm>
 <a:off x="685800" y="1160000"/><a:ext cx="10820400" cy="18000"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/>
 </a:prstGeom><a:solidFill><a:srgbClr val="E2E3E7"/></a:solidFill><a:ln><a:noFill/></a:ln></p:spPr></p:sp>)";

std::string footer(int id, std::string_view words) {
    return R"(<p:sp><p:nvSpPr><p:cNvPr id=")" + std::to_string(id) +
           R"(" name="Footer"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off x="10300000" y="6350000"/>)"
           R"(<a:ext cx="1200000" cy="340000"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom><a:noFill/></p:spPr>)"
           R"(<p:txBody><a:bodyPr/><a:lstStyle/><a:p><a:pPr algn="r"/><a:r><a:rPr lang="en-US" sz="1100"><a:solidFill>)"
           R"(<a:srgbClr val="8A8F99"/></a:solidFill></a:rPr><a:t>)" +
           std::string(words) + "</a:t></a:r></a:p></p:txBody></p:sp>";
}

}  // namespace

TEST(SlideDeckGolden, EmptyAnswerIsOneTitleSlideAndTheFixedParts) {
    const auto p = open_package(markdown_to_pptx(""));
    EXPECT_EQ(p.names, (std::vector<std::string>{
                           "[Content_Types].xml", "_rels/.rels", "ppt/presentation.xml",
                           "ppt/_rels/presentation.xml.rels", "ppt/slideMasters/slideMaster1.xml",
                           "ppt/slideMasters/_rels/slideMaster1.xml.rels", "ppt/slideLayouts/slideLayout1.xml",
                           "ppt/slideLayouts/_rels/slideLayout1.xml.rels", "ppt/theme/theme1.xml",
                           "ppt/slides/slide1.xml", "ppt/slides/_rels/slide1.xml.rels"}));
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
    const std::string rels_open =
        std::string(k_decl) + R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    EXPECT_EQ(p.part("[Content_Types].xml"), std::string(k_decl) + xml(R"(
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
 <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
 <Default Extension="xml" ContentType="application/xml"/>
 <Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/>
 <Override PartName="/ppt/slideMasters/slideMaster1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideMaster+xml"/>
 <Override PartName="/ppt/slideLayouts/slideLayout1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml"/>
 <Override PartName="/ppt/theme/theme1.xml" ContentType="application/vnd.openxmlformats-officedocument.theme+xml"/>
 <Override PartName="/ppt/slides/slide1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slide+xml"/>
</Types>)").substr(0));
    EXPECT_EQ(p.part("_rels/.rels"),
              rels_open + R"(<Relationship Id="rId1" Type=")" + rel + R"(officeDocument" Target="ppt/presentation.xml"/></Relationships>)");
    EXPECT_EQ(p.part("ppt/presentation.xml"), std::string(k_decl) + "<p:presentation " + std::string(k_ns) + xml(R"(>
 <p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst>
 <p:sldIdLst><p:sldId id="256" r:id="rId3"/></p:sldIdLst>
 <p:sldSz cx="12192000" cy="6858000" type="screen16x9"/><p:notesSz cx="6858000" cy="9144000"/>
</p:presentation>)"));
    EXPECT_EQ(p.part("ppt/_rels/presentation.xml.rels"),
              rels_open + R"(<Relationship Id="rId1" Type=")" + rel + R"(slideMaster" Target="slideMasters/slideMaster1.xml"/>)" +
                  R"(<Relationship Id="rId2" Type=")" + rel + R"(theme" Target="theme/theme1.xml"/>)" +
                  R"(<Relationship Id="rId3" Type=")" + rel + R"(slide" Target="slides/slide1.xml"/></Relationships>)");
    EXPECT_EQ(p.part("ppt/slideMasters/slideMaster1.xml"), std::string(k_decl) + "<p:sldMaster " + std::string(k_ns) + xml(R"(>
 <p:cSld><p:bg><p:bgPr><a:solidFill><a:srgbClr val="FFFFFF"/></a:solidFill><a:effectLst/></p:bgPr></p:bg>
 <p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/></p:spTree></p:cSld>
 <p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" accent3="accent3" )"
 R"(accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"/>
 <p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rId1"/></p:sldLayoutIdLst>
</p:sldMaster>)"));
    EXPECT_EQ(p.part("ppt/slideMasters/_rels/slideMaster1.xml.rels"),
              rels_open + R"(<Relationship Id="rId1" Type=")" + rel + R"(slideLayout" Target="../slideLayouts/slideLayout1.xml"/>)" +
                  R"(<Relationship Id="rId2" Type=")" + rel + R"(theme" Target="../theme/theme1.xml"/></Relationships>)");
    EXPECT_EQ(p.part("ppt/slideLayouts/slideLayout1.xml"), std::string(k_decl) + "<p:sldLayout " + std::string(k_ns) + xml(R"( type="blank" preserve="1">
 <p:cSld name="Blank"><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>
 <p:grpSpPr/></p:spTree></p:cSld></p:sldLayout>)"));
    EXPECT_EQ(p.part("ppt/slideLayouts/_rels/slideLayout1.xml.rels"),
              rels_open + R"(<Relationship Id="rId1" Type=")" + rel + R"(slideMaster" Target="../slideMasters/slideMaster1.xml"/></Relationships>)");
    EXPECT_EQ(p.part("ppt/slides/_rels/slide1.xml.rels"),
              rels_open + R"(<Relationship Id="rId1" Type=")" + rel + R"(slideLayout" Target="../slideLayouts/slideLayout1.xml"/></Relationships>)");
    const std::string fill = R"(<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>)";
    EXPECT_EQ(p.part("ppt/theme/theme1.xml"), std::string(k_decl) + xml(R"(
<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Brindlemarsh"><a:themeElements>
 <a:clrScheme name="Brindlemarsh">
  <a:dk1><a:srgbClr val="191A1C"/></a:dk1><a:lt1><a:srgbClr val="FFFFFF"/></a:lt1>
  <a:dk2><a:srgbClr val="334155"/></a:dk2><a:lt2><a:srgbClr val="F6F6F8"/></a:lt2>
  <a:accent1><a:srgbClr val="0F9D76"/></a:accent1><a:accent2><a:srgbClr val="0B8060"/></a:accent2>
  <a:accent3><a:srgbClr val="3B82F6"/></a:accent3><a:accent4><a:srgbClr val="F59E0B"/></a:accent4>
  <a:accent5><a:srgbClr val="6366F1"/></a:accent5><a:accent6><a:srgbClr val="EC4899"/></a:accent6>
  <a:hlink><a:srgbClr val="0F9D76"/></a:hlink><a:folHlink><a:srgbClr val="0B8060"/></a:folHlink>
 </a:clrScheme>
 <a:fontScheme name="Brindlemarsh">
  <a:majorFont><a:latin typeface="Calibri"/><a:ea typeface=""/><a:cs typeface=""/></a:majorFont>
  <a:minorFont><a:latin typeface="Calibri"/><a:ea typeface=""/><a:cs typeface=""/></a:minorFont>
 </a:fontScheme>
 <a:fmtScheme name="Brindlemarsh"><a:fillStyleLst>)") + fill + fill + fill +
                  R"(</a:fillStyleLst><a:lnStyleLst><a:ln w="9525">)" + fill + R"(</a:ln><a:ln w="19050">)" + fill +
                  R"(</a:ln><a:ln w="25400">)" + fill +
                  R"(</a:ln></a:lnStyleLst><a:effectStyleLst><a:effectStyle><a:effectLst/></a:effectStyle>)"
                  R"(<a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle>)"
                  R"(</a:effectStyleLst><a:bgFillStyleLst>)" + fill + fill + fill +
                  "</a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>");
    EXPECT_EQ(slide_part(p, 1), slide(R"(
<p:sp><p:nvSpPr><p:cNvPr id="2" name="AccentBar"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off x="0" y="0"/>
 <a:ext cx="280000" cy="6858000"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom><a:solidFill>
 <a:srgbClr val="0F9D76"/></a:solidFill><a:ln><a:noFill/></a:ln></p:spPr></p:sp>
<p:sp><p:nvSpPr><p:cNvPr id="3" name="Title"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm>
 <a:off x="950000" y="1900000"/><a:ext cx="10300000" cy="1800000"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/>
 </a:prstGeom><a:noFill/></p:spPr><p:txBody><a:bodyPr wrap="square" anchor="b"/><a:lstStyle/><a:p><a:pPr algn="l"/>)" +
                                 run("Presentation", 4000, "191A1C", " b=\"1\"") + R"(</a:p></p:txBody></p:sp>
<p:sp><p:nvSpPr><p:cNvPr id="4" name="Subtitle"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm>
 <a:off x="950000" y="3850000"/><a:ext cx="10300000" cy="1400000"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/>
 </a:prstGeom><a:noFill/></p:spPr><p:txBody><a:bodyPr wrap="square" anchor="t"/><a:lstStyle/><a:p><a:pPr algn="l"/>)" +
                                 run("Created with BRINDLEMARSH", 2000, "555B66") + "</a:p></p:txBody></p:sp>"));
    // Blank lines and rules alone make the same deck.
    EXPECT_EQ(open_package(markdown_to_pptx("\n\n---\n***\n")).parts, p.parts);
}

TEST(SlideDeckGolden, OrdinarySlideWithBulletsAndATable) {
    const auto p = open_package(markdown_to_pptx("Lead in\n## Plan\n- **Do** it\n  - *now*\n| A | B |\n|---|---|\n| 1 |\n"));
    ASSERT_EQ(slide_count(p), 2u);
    const std::string body_run = run("Do", 1800, "24262B", " b=\"1\"") + run(" it", 1800, "24262B");
    EXPECT_EQ(slide_part(p, 2), slide(k_top + run("Plan", 2800, "191A1C", " b=\"1\"") + k_rule + R"(
<p:sp><p:nvSpPr><p:cNvPr id="5" name="Body"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm>
 <a:off x="685800" y="1360000"/><a:ext cx="10820400" cy="1800000"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/>
 </a:prstGeom><a:noFill/></p:spPr><p:txBody><a:bodyPr wrap="square" anchor="t"/><a:lstStyle/>
 <a:p><a:pPr marL="285750" indent="-228600" lvl="0"><a:spcBef><a:spcPts val="800"/></a:spcBef><a:buClr>
 <a:srgbClr val="0F9D76"/></a:buClr><a:buChar char="•"/></a:pPr>)" + body_run + R"(</a:p>
 <a:p><a:pPr marL="571500" indent="-228600" lvl="1"><a:spcBef><a:spcPts val="800"/></a:spcBef><a:buClr>
 <a:srgbClr val="0F9D76"/></a:buClr><a:buChar char="•"/></a:pPr>)" + run("now", 1800, "24262B", " i=\"1\"") + R"(</a:p>
</p:txBody></p:sp>
<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="6" name="Table"/><p:cNvGraphicFramePr><a:graphicFrameLocks noGrp="1"/>
 </p:cNvGraphicFramePr><p:nvPr/></p:nvGraphicFramePr><p:xfrm><a:off x="685800" y="3340000"/>
 <a:ext cx="10820400" cy="2998000"/></p:xfrm><a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/table">
 <a:tbl><a:tblPr firstRow="1" bandRow="1"/><a:tblGrid><a:gridCol w="5410200"/><a:gridCol w="5410200"/></a:tblGrid>
 <a:tr h="620000">
  <a:tc><a:txBody><a:bodyPr/><a:lstStyle/><a:p>)" + run("A", 1300, "FFFFFF", " b=\"1\"") + R"(</a:p></a:txBody>
  <a:tcPr anchor="ctr"><a:solidFill><a:srgbClr val="0F9D76"/></a:solidFill></a:tcPr></a:tc>
  <a:tc><a:txBody><a:bodyPr/><a:lstStyle/><a:p>)" + run("B", 1300, "FFFFFF", " b=\"1\"") + R"(</a:p></a:txBody>
  <a:tcPr anchor="ctr"><a:solidFill><a:srgbClr val="0F9D76"/></a:solidFill></a:tcPr></a:tc>
 </a:tr>
 <a:tr h="620000">
  <a:tc><a:txBody><a:bodyPr/><a:lstStyle/><a:p>)" + run("1", 1300, "191A1C") + R"(</a:p></a:txBody>
  <a:tcPr anchor="ctr"><a:solidFill><a:srgbClr val="F6F6F8"/></a:solidFill></a:tcPr></a:tc>
  <a:tc><a:txBody><a:bodyPr/><a:lstStyle/><a:p>)" + run("", 1300, "191A1C") + R"(</a:p></a:txBody>
  <a:tcPr anchor="ctr"><a:solidFill><a:srgbClr val="F6F6F8"/></a:solidFill></a:tcPr></a:tc>
 </a:tr>
 </a:tbl></a:graphicData></a:graphic></p:graphicFrame>)" + footer(7, "2 / 2")));
    // The untitled text before the first heading is slide 1, "Presentation", a plain paragraph.
    EXPECT_EQ(titles(p), "Presentation|Plan|");
    EXPECT_NE(slide_part(p, 1).find(R"(<a:p><a:pPr><a:spcBef><a:spcPts val="1000"/></a:spcBef></a:pPr>)" +
                                    run("Lead in", 1800, "24262B") + "</a:p>"),
              std::string::npos);
}

TEST(SlideDeckPlanning, SectionsBecomeSlides) {
    std::string ten_steps = "## Steps\n";
    for (int i = 1; i <= 10; ++i) ten_steps += "- step " + std::to_string(i) + "\n";
    const std::string p500(500, 'p');
    const std::string l181(181, 'l');
    const struct {
        std::string markdown, titles;
    } cases[] = {
        {"# Deck\nFirst line\nSecond line", "T:Deck|"},
        {"# Deck\none\ntwo\nthree", "Deck|"},
        {"# Deck\n" + l181, "Deck|"},
        {"# Deck\n- a bullet", "Deck|"},
        {"## Alone", "T:Alone|"},
        {"# One\n## Alone", "T:One|Alone|"},
        {ten_steps, "Steps|Steps (cont.)|"},
        {"## Long\n" + p500 + "\n" + p500 + "\n" + p500, "Long|Long (cont.)|"},
        {"# A\nx\ny\nz\n---\nuntitled\n---\n## B\n---\nmore", "A|Slide 2|B|Slide 4|"},
        {"text\n## H", "Presentation|H|"},
        {"# **Bold** [link](x)\n", "T:Bold link|"},
    };
    for (const auto& c : cases) EXPECT_EQ(titles(open_package(markdown_to_pptx(c.markdown))), c.titles) << c.markdown;
}

TEST(SlideDeckPlanning, TitleSlideSubtitleAndFooters) {
    const auto p = open_package(markdown_to_pptx("# Deck\n**First** line\nSecond\n## a\n## b\n## c\n## d\n"));
    EXPECT_EQ(shape_text(p, 1, "Subtitle"), "First line\nSecond|");
    EXPECT_EQ(slide_part(p, 1).find("Footer"), std::string::npos);
    ASSERT_EQ(slide_count(p), 5u);
    EXPECT_EQ(shape_text(p, 2, "Footer"), "2 / 5|");
    EXPECT_EQ(shape_text(p, 5, "Footer"), "5 / 5|");
    // A heading alone: only the bar, heading, rule and page number.
    EXPECT_EQ(count_of(slide_part(p, 3), "<p:cNvPr id="), 5u);
    EXPECT_EQ(open_package(markdown_to_pptx("# Deck")).part("ppt/slides/slide1.xml").find("Subtitle"), std::string::npos);
}

TEST(SlideDeckPlanning, BlocksReadFromLines) {
    const struct {
        std::string markdown, body;
    } cases[] = {
        {"## S\n> quoted", "quoted|"},
        {"## S\n> > x", "&gt; x|"},
        // Code keeps its marks and gives a paragraph a line.
        {"## S\n```js\nlet a = *b*;\n\nend\n~~~\n```\nafter", "let a = *b*;||end|~~~|after|"},
        {"## S\n~~~\nopen to the end", "open to the end|"},
        {"## S\n```\n```\nx", "x|"},
        {"## S\n1. step\n1.5 kg", "step|1.5 kg|"},
        {"## S\n| a | b |\nno separator", "| a | b ||no separator|"},
        {"## S\nA & B <c> 'd' \"e\"\xEF\xBF\xBF", "A &amp; B &lt;c&gt; &apos;d&apos; &quot;e&quot;|"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shape_text(open_package(markdown_to_pptx(c.markdown)), 1, "Body"), c.body) << c.markdown;
    const auto nesting = open_package(markdown_to_pptx("## S\n- a\n - one space\n\t- tab\n  - two\n"));
    EXPECT_EQ(count_of(slide_part(nesting, 1), R"(lvl="0")"), 3u);
    EXPECT_EQ(count_of(slide_part(nesting, 1), R"(marL="571500" indent="-228600" lvl="1")"), 1u);
}

TEST(SlideDeckLayout, TableFramesAndRows) {
    auto table = [](int rows) {
        std::string t = "| h | h2 | h3 |\n|---|---|---|\n";
        for (int i = 1; i < rows; ++i) t += "| " + std::to_string(i) + " |\n";
        return t;
    };
    const struct {
        std::string markdown;
        std::string frame, row, columns;
    } cases[] = {
        {"## T\n" + table(2), R"(<a:off x="685800" y="1360000"/><a:ext cx="10820400" cy="4978000"/>)", R"(<a:tr h="620000">)", "3606800"},
        {"## T\nline\n" + table(2), R"(<a:off x="685800" y="3340000"/><a:ext cx="10820400" cy="2998000"/>)", R"(<a:tr h="620000">)", "3606800"},
        {"## T\n" + table(11), R"(cy="4978000")", R"(<a:tr h="452545">)", "3606800"},
        {"## T\n" + table(15), R"(cy="4978000")", R"(<a:tr h="331866">)", "3606800"},
        {"## T\n| a |\n|---|\n| 1 | 2 | 3 | 4 | 5 | 6 | 7 |\n", R"(cy="4978000")", R"(<a:tr h="620000">)", "1545771"},
    };
    for (const auto& c : cases) {
        const auto s = slide_part(open_package(markdown_to_pptx(c.markdown)), 1);
        EXPECT_NE(s.find(c.frame), std::string::npos) << c.markdown;
        EXPECT_NE(s.find(c.row), std::string::npos) << c.markdown;
        EXPECT_NE(s.find("<a:gridCol w=\"" + c.columns + "\"/>"), std::string::npos) << c.markdown;
    }
    // Ten data rows and the header weigh 8, so one short line before them joins them; below
    // its text box only 9 rows fit, and the last two follow under the header.
    const auto eleven = open_package(markdown_to_pptx("## T\nline\n" + table(11)));
    EXPECT_EQ(titles(eleven), "T|T (cont.)|");
    EXPECT_EQ(count_of(slide_part(eleven, 1), "<a:tr h=\"333111\">"), 9u);
    EXPECT_EQ(count_of(slide_part(eleven, 2), "<a:tr h=\"620000\">"), 3u);
}

TEST(SlideDeckLayout, NoTableIsDroppedOrRunsOffTheSlide) {
    // Two small tables on what would be one slide: the second starts a slide of its own.
    const auto two = open_package(markdown_to_pptx("## T\n| a |\n|---|\n| 1 |\n\n| b |\n|---|\n| 2 |\n"));
    EXPECT_EQ(titles(two), "T|T (cont.)|");
    EXPECT_EQ(count_of(slide_part(two, 2), "name=\"Table\""), 1u);
    EXPECT_NE(slide_part(two, 2).find(">b</a:t>"), std::string::npos);

    // Twenty rows: 15 fit at the smallest row height; the other five follow under the header.
    std::string rows = "## Data\n| Name | Value |\n|---|---|\n";
    for (int i = 1; i <= 19; ++i) rows += "| r" + std::to_string(i) + " | " + std::to_string(i) + " |\n";
    const auto split = open_package(markdown_to_pptx(rows));
    EXPECT_EQ(titles(split), "Data|Data (cont.)|");
    EXPECT_EQ(count_of(slide_part(split, 1), "<a:tr h=\"331866\">"), 15u);
    EXPECT_EQ(count_of(slide_part(split, 2), "<a:tr "), 6u);
    EXPECT_NE(slide_part(split, 2).find(">Name</a:t>"), std::string::npos);
    EXPECT_NE(slide_part(split, 2).find(">r15</a:t>"), std::string::npos);
    EXPECT_NE(slide_part(split, 2).find(">r19</a:t>"), std::string::npos);
    EXPECT_EQ(slide_part(split, 1).find(">r15</a:t>"), std::string::npos);

    // Beside a text box only 9 rows fit.
    const auto beside = open_package(markdown_to_pptx("## D\nintro\n" + rows.substr(8)));
    EXPECT_EQ(titles(beside), "D|D (cont.)|");
    EXPECT_EQ(count_of(slide_part(beside, 1), "<a:tr h=\"333111\">"), 9u);
    EXPECT_EQ(count_of(slide_part(beside, 2), "<a:tr "), 12u);
    EXPECT_NE(shape_text(beside, 2, "Footer"), "");

    // Forty rows: 15, then 14 more, then the rest, each under the header.
    std::string forty = "## L\n| h |\n|---|\n";
    for (int i = 1; i < 40; ++i) forty += "| " + std::to_string(i) + " |\n";
    const auto many = open_package(markdown_to_pptx(forty));
    EXPECT_EQ(titles(many), "L|L (cont.)|L (cont.)|");
    EXPECT_EQ(count_of(slide_part(many, 3), "<a:tr "), 12u);
    EXPECT_EQ(shape_text(many, 3, "Footer"), "3 / 3|");
}

// The text box stands above the table, so text that follows a table goes on the next slide;
// code is set in the monospace face.
TEST(SlideDeckLayout, EachSlideKeepsTheRepliesOrderAndCodeIsMonospace) {
    const auto p = open_package(markdown_to_pptx("## Results\nBefore\n| a | b |\n|---|---|\n| 1 | 2 |\n```\nrun --fast\n```\n"));
    EXPECT_EQ(titles(p), "Results|Results (cont.)|");
    EXPECT_EQ(shape_text(p, 1, "Body"), "Before|");
    EXPECT_EQ(slide_part(p, 1).find("run --fast"), std::string::npos);
    EXPECT_EQ(shape_text(p, 2, "Body"), "run --fast|");
    EXPECT_EQ(slide_part(p, 2).find("name=\"Table\""), std::string::npos);
    EXPECT_NE(slide_part(p, 2).find(R"(<a:latin typeface="Consolas"/><a:cs typeface="Consolas"/></a:rPr><a:t>run --fast</a:t>)"),
              std::string::npos);
    // Ordinary text stays in the theme's face.
    EXPECT_EQ(slide_part(p, 1).find("typeface"), std::string::npos);

    // Text that shares a box with code names the theme's face itself, so that no reader
    // carries the code's face on into the paragraph after it.
    const auto after = open_package(markdown_to_pptx("## Steps\nFirst\n```\nmake\n```\nThen it *runs*.\n"));
    EXPECT_EQ(shape_text(after, 1, "Body"), "First|make|Then it |runs|.|");
    const std::string slide = slide_part(after, 1);
    const std::string theme = R"(<a:latin typeface="+mn-lt"/><a:cs typeface="+mn-cs"/></a:rPr><a:t>)";
    for (const char* text : {"First", "Then it ", "runs", "."})
        EXPECT_NE(slide.find(theme + text + "</a:t>"), std::string::npos) << text << "\n" << slide;
}

TEST(SlideDeckRuns, StylesPerRun) {
    EXPECT_EQ(slide_runs("a **b** *c*", 1800, false, "24262B"),
              run("a ", 1800, "24262B") + run("b", 1800, "24262B", " b=\"1\"") + run(" ", 1800, "24262B") +
                  run("c", 1800, "24262B", " i=\"1\""));
    EXPECT_EQ(slide_runs("*x*", 1300, true, "FFFFFF"), run("x", 1300, "FFFFFF", " b=\"1\" i=\"1\""));
    EXPECT_EQ(slide_runs("****", 1300, true, "FFFFFF"), run("", 1300, "FFFFFF", " b=\"1\""));
    EXPECT_EQ(slide_runs("", 1300, false, "191A1C"), run("", 1300, "191A1C"));
}
