// The spreadsheet writer: whole packages against parts written by hand, and its rules as
// tables of cases.
#include "docs/spreadsheet_writer.hpp"

#include "docs/office_fixtures.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace brind;
using namespace brind::docs;
using brind::testing::count_of;
using brind::testing::element;
using brind::testing::k_decl;
using brind::testing::open_package;
using brind::testing::xml;

namespace {

const std::string k_styles = xml(R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">
  <numFmts count="2">
    <numFmt numFmtId="164" formatCode="&quot;₱&quot;#,##0.00"/>
    <numFmt numFmtId="165" formatCode="&quot;$&quot;#,##0.00"/>
  </numFmts>
  <fonts count="2">
    <font><sz val="11"/><color rgb="FF191A1C"/><name val="Calibri"/></font>
    <font><b/><sz val="11"/><color rgb="FFFFFFFF"/><name val="Calibri"/></font>
  </fonts>
  <fills count="3">
    <fill><patternFill patternType="none"/></fill>
    <fill><patternFill patternType="gray125"/></fill>
    <fill><patternFill patternType="solid"><fgColor rgb="FF0F9D76"/><bgColor indexed="64"/></patternFill></fill>
  </fills>
  <borders count="2">
    <border><left/><right/><top/><bottom/><diagonal/></border>
    <border>
      <left style="thin"><color rgb="FFE2E3E7"/></left>
      <right style="thin"><color rgb="FFE2E3E7"/></right>
      <top style="thin"><color rgb="FFE2E3E7"/></top>
      <bottom style="thin"><color rgb="FFE2E3E7"/></bottom>
      <diagonal/>
    </border>
  </borders>
  <cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>
  <cellXfs count="7">
    <xf numFmtId="0" fontId="0" fillId="0" borderId="1" xfId="0" applyBorder="1" applyAlignment="1">)"
                                 R"(<alignment wrapText="1" vertical="top"/></xf>
    <xf numFmtId="0" fontId="1" fillId="2" borderId="1" xfId="0" applyFont="1" applyFill="1" applyBorder="1" )"
                                 R"(applyAlignment="1"><alignment vertical="center"/></xf>
    <xf numFmtId="3" fontId="0" fillId="0" borderId="1" xfId="0" applyNumberFormat="1" applyBorder="1"/>
    <xf numFmtId="4" fontId="0" fillId="0" borderId="1" xfId="0" applyNumberFormat="1" applyBorder="1"/>
    <xf numFmtId="10" fontId="0" fillId="0" borderId="1" xfId="0" applyNumberFormat="1" applyBorder="1"/>
    <xf numFmtId="164" fontId="0" fillId="0" borderId="1" xfId="0" applyNumberFormat="1" applyBorder="1"/>
    <xf numFmtId="165" fontId="0" fillId="0" borderId="1" xfId="0" applyNumberFormat="1" applyBorder="1"/>
  </cellXfs>
</styleSheet>)");

const std::string k_one_sheet_content_types = xml(R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
  <Default Extension="xml" ContentType="application/xml"/>
  <Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>
  <Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>
  <Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>
  <Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>
</Types>)");

const std::string k_one_sheet_rels = xml(R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>
  <Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>
  <Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>
</Relationships>)");

const std::string k_sheet_head = xml(R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">
  <sheetViews><sheetView workbookViewId="0">
    <pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"/>
  </sheetView></sheetViews>)");

std::string workbook(std::string_view sheets) {
    return std::string(k_decl) +
           R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
           R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)" +
           std::string(sheets) + "</sheets></workbook>";
}

std::vector<std::string> sheet_names(const brind::testing::Package& p) {
    std::vector<std::string> names;
    const std::string& wb = p.part("xl/workbook.xml");
    for (auto at = wb.find("<sheet name=\""); at != std::string::npos; at = wb.find("<sheet name=\"", at + 1)) {
        const auto start = at + 13;
        names.push_back(wb.substr(start, wb.find('"', start) - start));
    }
    return names;
}

// The sheet of a one-table answer whose data row holds `cell` in column B.
std::string data_cell(std::string_view cell) {
    const std::string md = "| a | b |\n|---|---|\n| x | " + std::string(cell) + " |\n";
    const auto p = open_package(markdown_to_xlsx(md));
    return element(p.part("xl/worksheets/sheet1.xml"), "<c r=\"B2\" ", "</c>");
}

std::string shared_strings_of(const brind::testing::Package& p) { return p.part("xl/sharedStrings.xml"); }

}  // namespace

TEST(SpreadsheetGolden, EmptyAnswerIsOneNotesSheet) {
    const auto p = open_package(markdown_to_xlsx(""));
    EXPECT_EQ(p.names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                                                 "xl/_rels/workbook.xml.rels", "xl/styles.xml",
                                                 "xl/sharedStrings.xml", "xl/worksheets/sheet1.xml"}));
    EXPECT_EQ(p.part("[Content_Types].xml"), std::string(k_decl) + k_one_sheet_content_types);
    EXPECT_EQ(p.part("_rels/.rels"),
              std::string(k_decl) +
                  xml(R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>
</Relationships>)"));
    EXPECT_EQ(p.part("xl/workbook.xml"), workbook(R"(<sheet name="Sheet1" sheetId="1" r:id="rId1"/>)"));
    EXPECT_EQ(p.part("xl/_rels/workbook.xml.rels"), std::string(k_decl) + k_one_sheet_rels);
    EXPECT_EQ(p.part("xl/styles.xml"), std::string(k_decl) + k_styles);
    EXPECT_EQ(p.part("xl/sharedStrings.xml"),
              std::string(k_decl) +
                  xml(R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="4" uniqueCount="4">
  <si><t xml:space="preserve">Section</t></si>
  <si><t xml:space="preserve">Content</t></si>
  <si><t xml:space="preserve">Notes</t></si>
  <si><t xml:space="preserve"></t></si>
</sst>)"));
    EXPECT_EQ(p.part("xl/worksheets/sheet1.xml"), std::string(k_decl) + k_sheet_head + xml(R"(
  <cols>
    <col min="1" max="1" width="11" customWidth="1"/>
    <col min="2" max="2" width="11" customWidth="1"/>
  </cols>
  <sheetData>
    <row r="1"><c r="A1" t="s" s="1"><v>0</v></c><c r="B1" t="s" s="1"><v>1</v></c></row>
    <row r="2"><c r="A2" t="s" s="0"><v>2</v></c><c r="B2" t="s" s="0"><v>3</v></c></row>
  </sheetData>
</worksheet>)"));
}

TEST(SpreadsheetGolden, TableWithFormulaAndTypedCells) {
    const auto p = open_package(markdown_to_xlsx("Intro text is ignored.\n# Sales\n"
                                                 "| Item | Price | Share |\n|---|---|---|\n"
                                                 "| Tea | $19.99 | 12.5% |\n"
                                                 "| **Total** | =SUM(B2:B3) | 1,234.50 |\n"));
    EXPECT_EQ(p.part("xl/workbook.xml"), workbook(R"(<sheet name="Sales" sheetId="1" r:id="rId1"/>)"));
    EXPECT_EQ(p.part("xl/sharedStrings.xml"),
              std::string(k_decl) +
                  xml(R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="5" uniqueCount="5">
  <si><t xml:space="preserve">Item</t></si>
  <si><t xml:space="preserve">Price</t></si>
  <si><t xml:space="preserve">Share</t></si>
  <si><t xml:space="preserve">Tea</t></si>
  <si><t xml:space="preserve">Total</t></si>
</sst>)"));
    EXPECT_EQ(p.part("xl/worksheets/sheet1.xml"), std::string(k_decl) + k_sheet_head + xml(R"(
  <cols>
    <col min="1" max="1" width="10" customWidth="1"/>
    <col min="2" max="2" width="15" customWidth="1"/>
    <col min="3" max="3" width="12" customWidth="1"/>
  </cols>
  <sheetData>
    <row r="1"><c r="A1" t="s" s="1"><v>0</v></c><c r="B1" t="s" s="1"><v>1</v></c><c r="C1" t="s" s="1"><v>2</v></c></row>
    <row r="2"><c r="A2" t="s" s="0"><v>3</v></c><c r="B2" s="6"><v>19.99</v></c><c r="C2" s="4"><v>0.125</v></c></row>
    <row r="3"><c r="A3" t="s" s="0"><v>4</v></c><c r="B3" s="3"><f>SUM(B2:B3)</f></c><c r="C3" s="3"><v>1234.5</v></c></row>
  </sheetData>
</worksheet>)"));
}

TEST(SpreadsheetGolden, SeveralSheetsShareOneStringTable) {
    const auto p = open_package(markdown_to_xlsx("| h |\n|---|\n| same |\n\n| h |\n|---|\n| same |\n| other |\n"));
    EXPECT_EQ(sheet_names(p), (std::vector<std::string>{"Sheet 1", "Sheet 2"}));
    EXPECT_NE(p.part("[Content_Types].xml").find("/xl/worksheets/sheet2.xml"), std::string::npos);
    EXPECT_NE(p.part("xl/_rels/workbook.xml.rels")
                  .find(R"(<Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)"),
              std::string::npos);
    EXPECT_NE(shared_strings_of(p).find(R"(count="3" uniqueCount="3")"), std::string::npos);
    EXPECT_EQ(element(p.part("xl/worksheets/sheet2.xml"), "<row r=\"3\"", "</row>"),
              R"(<row r="3"><c r="A3" t="s" s="0"><v>2</v></c></row>)");
}

TEST(SpreadsheetSheets, NamesFromHeadingsCleanedAndUnique) {
    const std::string forty(40, 'x');
    const struct {
        std::string markdown;
        std::vector<std::string> names;
    } cases[] = {
        {"# Sales\n| a |\n|---|\n| 1 |\n\n| b |\n|---|\n", {"Sales", "Sheet 2"}},
        {"# Q1/Q2: [final]\n| a |\n|---|\n", {"Q1 Q2 final"}},
        {"# Totals\n| a |\n|---|\n# TOTALS\n| a |\n|---|\n", {"Totals", "TOTALS (2)"}},
        {"| a |\n|---|\n\n| b |\n|---|\n\n| c |\n|---|\n", {"Sheet 1", "Sheet 2", "Sheet 3"}},
        // A run of pipe lines stays one table, separator lines and all.
        {"| a |\n|---|\n| b |\n|---|\n", {"Sheet 1"}},
        {"# " + forty + "\n| a |\n|---|\n# " + forty + "\n| a |\n|---|\n",
         {std::string(31, 'x'), std::string(27, 'x') + " (2)"}},
        // Excel compares names case-blind over all of Unicode.
        {"# Отчёт\n| a |\n|---|\n# ОТЧЁТ\n| a |\n|---|\n", {"Отчёт", "ОТЧЁТ (2)"}},
        {"# 'Quoted'\n| a |\n|---|\n# '' \n| a |\n|---|\n", {"Quoted", "Sheet"}},
        {"# &lt;\"tag\"&gt;\n| a |\n|---|\n", {"&amp;lt;&quot;tag&quot;&amp;gt;"}},
        {"# ***\n| a |\n|---|\n", {"Sheet 1"}},  // a heading of markers only names nothing
    };
    for (const auto& c : cases) EXPECT_EQ(sheet_names(open_package(markdown_to_xlsx(c.markdown))), c.names) << c.markdown;
}

TEST(SpreadsheetSheets, CleanAndUniqueNameRules) {
    const struct {
        std::string wanted, cleaned;
    } cleans[] = {
        {"  a \t b  ", "a b"},
        {"*/:?[\\]", "Sheet"},
        {"'x'", "x"},
        {"' 'x' '", "x"},
        {"it's", "it's"},
        // 31 UTF-16 units: an emoji counts two and is never cut in half.
        {std::string(30, 'e') + "\xF0\x9F\x98\x80", std::string(30, 'e')},
        {std::string(29, 'e') + "\xF0\x9F\x98\x80", std::string(29, 'e') + "\xF0\x9F\x98\x80"},
        {std::string(30, 'a') + "'b", std::string(30, 'a')},
    };
    for (const auto& c : cleans) EXPECT_EQ(clean_sheet_name(c.wanted), c.cleaned) << c.wanted;

    EXPECT_EQ(unique_sheet_name("Data", {"data"}, "Sheet 9"), "Data (2)");
    EXPECT_EQ(unique_sheet_name("Straße", {"STRASSE"}, "Sheet 9"), "Straße");  // simple folding only
    EXPECT_EQ(unique_sheet_name("Σ", {"σ"}, "Sheet 9"), "Σ (2)");
    std::vector<std::string> taken = {"n"};
    for (int i = 2; i <= 99; ++i) taken.push_back("n (" + std::to_string(i) + ")");
    EXPECT_EQ(unique_sheet_name("N", taken, "Sheet 9"), "Sheet 9");
}

TEST(SpreadsheetSheets, AnswersWithoutTables) {
    const auto data = open_package(markdown_to_xlsx("Name: Ada\nRole: Engineer\nHello"));
    EXPECT_EQ(sheet_names(data), std::vector<std::string>{"Data"});
    const std::string& strings = shared_strings_of(data);
    for (const char* s : {"Item", "Value", "Name", "Ada", "Role", "Engineer"})
        EXPECT_NE(strings.find(std::string(">") + s + "<"), std::string::npos) << s;
    EXPECT_EQ(strings.find(">Hello<"), std::string::npos);

    const auto plan = open_package(markdown_to_xlsx("# Plan\nNote: see below\n- **Item** one\n---\n```\ncode\n```"));
    EXPECT_EQ(sheet_names(plan), std::vector<std::string>{"Sheet1"});
    EXPECT_EQ(shared_strings_of(plan),
              std::string(k_decl) +
                  xml(R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="6" uniqueCount="6">
  <si><t xml:space="preserve">Section</t></si><si><t xml:space="preserve">Content</t></si>
  <si><t xml:space="preserve">Plan</t></si><si><t xml:space="preserve">Note: see below</t></si>
  <si><t xml:space="preserve">Item one</t></si><si><t xml:space="preserve">code</t></si></sst>)"));

    // Only headings, rules and fences: one Notes row with the whole text, written like any
    // data cell (so the backticks go as inline markup).
    const auto notes = open_package(markdown_to_xlsx("  # Title\n---\n```\n"));
    EXPECT_NE(shared_strings_of(notes).find(">Notes</t></si><si><t xml:space=\"preserve\"># Title\n---</t>"),
              std::string::npos);
    // A table without its separator line is no table.
    const auto rows = open_package(markdown_to_xlsx("| a | b |\n| 1 | 2 |"));
    EXPECT_EQ(sheet_names(rows), std::vector<std::string>{"Sheet1"});
    EXPECT_NE(shared_strings_of(rows).find(">| 1 | 2 |<"), std::string::npos);
}

TEST(SpreadsheetCells, TypedByTheFirstRuleThatFits) {
    const struct {
        std::string cell, xml;
    } cases[] = {
        {"42", R"(<c r="B2" s="2"><v>42</v></c>)"},
        {"1,234.50", R"(<c r="B2" s="3"><v>1234.5</v></c>)"},
        {"12.5%", R"(<c r="B2" s="4"><v>0.125</v></c>)"},
        {"₱1,000", R"(<c r="B2" s="5"><v>1000</v></c>)"},
        {"PHP 1000", R"(<c r="B2" s="5"><v>1000</v></c>)"},
        {"php 2.5", R"(<c r="B2" s="5"><v>2.5</v></c>)"},
        {"$19.99", R"(<c r="B2" s="6"><v>19.99</v></c>)"},
        {"-0.5", R"(<c r="B2" s="3"><v>-0.5</v></c>)"},
        {"**1,200**", R"(<c r="B2" s="2"><v>1200</v></c>)"},
        {"0.1", R"(<c r="B2" s="3"><v>0.1</v></c>)"},
        // As long as the shortest round trip, and nearer the value: to_chars gives the exact digits.
        {"123456789012345678901234", R"(<c r="B2" s="2"><v>123456789012345685803008</v></c>)"},
        {"=IF(A2>1,1,0)", R"(<c r="B2" s="3"><f>IF(A2&gt;1,1,0)</f></c>)"},
        {"= round(A1, 2)", R"(<c r="B2" s="3"><f>round(A1, 2)</f></c>)"},
        {"**=B2+C2**", R"(<c r="B2" s="3"><f>B2+C2</f></c>)"},
        {"**=B2*C2**", R"(<c r="B2" s="3"><f>B2C2</f></c>)"},  // the raw text is no formula, the plain one is "=B2C2"
        {"007", R"(<c r="B2" t="s" s="0"><v>3</v></c>)"},
        {"1e5", R"(<c r="B2" t="s" s="0"><v>3</v></c>)"},
        {"=A2&B2", R"(<c r="B2" t="s" s="0"><v>3</v></c>)"},
        {"=see notes", R"(<c r="B2" t="s" s="0"><v>3</v></c>)"},
        {"", R"(<c r="B2" t="s" s="0"><v>3</v></c>)"},
    };
    for (const auto& c : cases) EXPECT_EQ(data_cell(c.cell), c.xml) << c.cell;
}

TEST(SpreadsheetCells, HeaderRowIsAlwaysTextAndRowsKeepTheirLength) {
    const auto p = open_package(markdown_to_xlsx("| **1,200** | =SUM(A1) |\n|---|---|\n| 1 | 2 | 3 |\n| |\n"));
    const std::string& sheet = p.part("xl/worksheets/sheet1.xml");
    EXPECT_NE(shared_strings_of(p).find(">1,200<"), std::string::npos);
    EXPECT_NE(shared_strings_of(p).find(">=SUM(A1)<"), std::string::npos);
    EXPECT_EQ(element(sheet, "<row r=\"2\"", "</row>"),
              R"(<row r="2"><c r="A2" s="2"><v>1</v></c><c r="B2" s="2"><v>2</v></c><c r="C2" s="2"><v>3</v></c></row>)");
    EXPECT_EQ(element(sheet, "<row r=\"3\"", "</row>"), R"(<row r="3"><c r="A3" t="s" s="0"><v>2</v></c></row>)");
    EXPECT_EQ(count_of(sheet, "<col "), 3u);
    const auto wide = open_package(markdown_to_xlsx("| " + std::string(60, 'w') + " |\n|---|\n"));
    EXPECT_NE(wide.part("xl/worksheets/sheet1.xml").find(R"(width="48")"), std::string::npos);
}

TEST(SpreadsheetCells, FormulaAllowList) {
    const struct {
        std::string text;
        bool formula;
    } cases[] = {
        {"SUM(B2:B5)", true},       {"round(A1, 2)", true},  {"B2*C2", true},
        {"IF (A1>2, 1, 0)", true},  {"A1+1", true},          {"1", true},
        {"DOSOMETHING(1)", false},  {"SUM(A1)+FOO(2)", false}, {"Total", false},
        {"A1|B1", false},           {"HYPERLINK(\"http://x\")", false},
        {"SUM(1)&\"https://a\"", false}, {"file:1", false},   {"FTP:2", false},
        {"=A1", false},             {"", false},             {std::string(257, '1'), false},
        {std::string(256, '1'), true}, {"A1\x01", false},    {"A\xC2\x85" "1", false},
        {"[1]", false},             {"A1\\2", false},        {"A2&B2", false},
        {"SUM(A1)&B2", true},       {"a.b(1)", false},       {"_x(1)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_like_formula(c.text), c.formula) << c.text;
}

TEST(SpreadsheetCells, PlainNumbers) {
    const struct {
        std::string text;
        std::optional<double> value;
    } cases[] = {
        {"0", 0.0},          {"0.5", 0.5},      {"007", std::nullopt}, {"0,5", std::nullopt},
        {"1,234.5", 1234.5}, {"1.", 1.0},       {".5", 0.5},           {"-3", -3.0},
        {"+4", 4.0},         {"1.2.3", std::nullopt}, {"", std::nullopt}, {".", std::nullopt},
        {"-", std::nullopt}, {"1e5", std::nullopt}, {"inf", std::nullopt}, {"1-2", std::nullopt},
        {"--1", std::nullopt}, {std::string(25, '1'), std::nullopt}, {"1 000", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_plain_number(c.text), c.value) << c.text;
}

TEST(SpreadsheetCells, ColumnLettersAndNumbers) {
    const std::pair<std::size_t, std::string> columns[] = {{0, "A"}, {25, "Z"}, {26, "AA"}, {51, "AZ"},
                                                           {52, "BA"}, {701, "ZZ"}, {702, "AAA"}};
    for (const auto& [index, letters] : columns) EXPECT_EQ(column_letters(index), letters) << index;
    const std::pair<double, std::string> numbers[] = {{1234, "1234"}, {1234.5, "1234.5"}, {0.125, "0.125"},
                                                      {-3, "-3"}, {1e21, "1000000000000000000000"},
                                                      {0.1 + 0.2, "0.30000000000000004"}, {1e-7, "0.0000001"}};
    for (const auto& [value, text] : numbers) EXPECT_EQ(format_number(value), text) << text;
}

TEST(SpreadsheetGolden, TablesInsideFencesAndCarriageReturns) {
    const auto p = open_package(markdown_to_xlsx("```\r\n| a | b |\r\n|---|---|\r\n| 1 | x\xEF\xBF\xBF |\r\n```\r\n"));
    EXPECT_EQ(sheet_names(p), std::vector<std::string>{"Sheet 1"});
    EXPECT_NE(shared_strings_of(p).find(">x</t>"), std::string::npos);
}
