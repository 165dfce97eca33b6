// The packages opened by other programs' readers: openpyxl and python-docx read the styles,
// number formats, numbering and links back, and LibreOffice converts every kind of file,
// computing the formulas on the way. These catch invalid packages, wrong content types and
// lost text that comparing our own bytes cannot.
#include "docs/slide_deck_writer.hpp"
#include "docs/spreadsheet_writer.hpp"
#include "docs/word_writer.hpp"

#include "platform/files.hpp"
#include "platform/process.hpp"

#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <string>

using namespace brind;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Debian's own interpreter, where python3-openpyxl and python3-docx are installed.
constexpr const char* k_python = "/usr/bin/python3";

const std::string k_sales = "# Sales\n| Item | Price | Share |\n|---|---|---|\n| Tea | $19.99 | 12.5% |\n"
                            "| Cake | 1,234.50 | 42 |\n| Total | =SUM(B2:B3) | 7 |\n";

const std::string k_report = "# Report\nIntro with [a link](https://example.com/a?b=1&c=2) and **bold**.\n"
                             "## Steps\n1. first\n2. second\n   - nested\n\n3. third\n"
                             "| Name | Value |\n|---|---|\n| x | 1 |\n## References\n- [Mail](mailto:me@example.com)\n";

bool python_has(const char* module) {
    process::SpawnOptions o;
    o.argv = {k_python, "-c", std::string("import ") + module};
    auto r = process::run(o, std::chrono::seconds(60), nullptr);
    return r && r->status.success();
}

json run_python(const std::string& script, const fs::path& file) {
    process::SpawnOptions o;
    o.argv = {k_python, "-c", script, file.string()};
    auto r = process::run(o, std::chrono::seconds(120), nullptr);
    EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message());
    if (!r || !r->status.success()) return nullptr;
    return json::parse(r->out);
}

fs::path write_package(const fs::path& dir, const std::string& name, const Result<std::string>& bytes) {
    EXPECT_TRUE(bytes);
    const fs::path path = dir / name;
    EXPECT_TRUE(files::write_file_plain(path, bytes.value_or("")));
    return path;
}

std::optional<std::string> soffice() {
    for (const char* p : {"/usr/bin/soffice", "/usr/bin/libreoffice"})
        if (fs::exists(p)) return std::string(p);
    return std::nullopt;
}

// Converts `files` with LibreOffice into PDFs beside them, in one start of the program (its
// start is most of the time a conversion takes); the paths of the outputs, which must exist
// (soffice may exit 0 when it failed).
std::vector<fs::path> convert_to_pdf(const std::string& program, const fs::path& profile,
                                     const std::vector<fs::path>& files) {
    process::SpawnOptions o;
    o.argv = {program, "-env:UserInstallation=file://" + profile.string(), "--headless", "--norestore",
              "--convert-to", "pdf", "--outdir", files.front().parent_path().string()};
    for (const fs::path& f : files) o.argv.push_back(f.string());
    o.env_set = {{"HOME", profile.string()}};
    auto r = process::run(o, std::chrono::seconds(120), nullptr);
    EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message());
    std::vector<fs::path> out;
    for (fs::path f : files) {
        f.replace_extension(".pdf");
        EXPECT_TRUE(fs::exists(f)) << "no " << f << (r ? "\n" + r->out + r->err : "");
        out.push_back(f);
    }
    return out;
}

std::string run_tool(std::vector<std::string> argv) {
    process::SpawnOptions o;
    o.argv = std::move(argv);
    auto r = process::run(o, std::chrono::seconds(60), nullptr);
    EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message());
    return r ? r->out : "";
}

}  // namespace

TEST(OfficeReaders, OpenpyxlReadsFormatsFrozenHeaderStylesAndStrings) {
    if (!python_has("openpyxl")) GTEST_SKIP() << "python3-openpyxl is not installed";
    brind::testing::TempDir tmp;
    const auto path = write_package(tmp.path(), "sales.xlsx", docs::markdown_to_xlsx(k_sales));
    const json got = run_python(R"PY(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.active
cell = lambda r: {"value": ws[r].value, "format": ws[r].number_format}
print(json.dumps({
    "sheets": wb.sheetnames, "frozen": ws.freeze_panes,
    "A1": cell("A1"), "A1_bold": ws["A1"].font.b, "A1_fill": ws["A1"].fill.fgColor.rgb,
    "A2": cell("A2"), "A2_wrap": ws["A2"].alignment.wrap_text, "B2": cell("B2"), "C2": cell("C2"),
    "B3": cell("B3"), "C3": cell("C3"), "B4": cell("B4"),
    "widths": [ws.column_dimensions[c].width for c in "ABC"]}))
)PY",
                                path);
    EXPECT_EQ(got, json::parse(R"J({
        "sheets": ["Sales"], "frozen": "A2",
        "A1": {"value": "Item", "format": "General"}, "A1_bold": true, "A1_fill": "FF0F9D76",
        "A2": {"value": "Tea", "format": "General"}, "A2_wrap": true,
        "B2": {"value": 19.99, "format": "\"$\"#,##0.00"}, "C2": {"value": 0.125, "format": "0.00%"},
        "B3": {"value": 1234.5, "format": "#,##0.00"}, "C3": {"value": 42, "format": "#,##0"},
        "B4": {"value": "=SUM(B2:B3)", "format": "#,##0.00"},
        "widths": [10.0, 15.0, 10.0]})J"));
}

TEST(OfficeReaders, PythonDocxReadsHeadingsNumberingAndLinks) {
    if (!python_has("docx")) GTEST_SKIP() << "python3-docx is not installed";
    brind::testing::TempDir tmp;
    const auto path = write_package(tmp.path(), "report.docx", docs::markdown_to_docx(k_report));
    const json got = run_python(R"PY(
import json, sys, docx
from docx.opc.constants import RELATIONSHIP_TYPE as RT
from docx.oxml.ns import qn
d = docx.Document(sys.argv[1])
paras = []
for p in d.paragraphs:
    num = p._p.pPr.numPr if p._p.pPr is not None else None
    level = [num.ilvl.val, num.numId.val] if num is not None else None
    # Older python-docx leaves the runs inside hyperlinks out of p.text.
    text = "".join(t.text or "" for t in p._p.iter(qn("w:t")))
    paras.append([p.style.name, text, level])
links = sorted(r.target_ref for r in d.part.rels.values() if r.reltype == RT.HYPERLINK)
print(json.dumps({"paragraphs": paras, "links": links, "table": [[c.text for c in row.cells] for row in d.tables[0].rows]}))
)PY",
                                path);
    EXPECT_EQ(got, json::parse(R"J({
        "paragraphs": [["Heading 1", "Report", null], ["Normal", "Intro with a link and bold.", null],
                       ["Heading 2", "Steps", null], ["List Paragraph", "first", [0, 2]],
                       ["List Paragraph", "second", [0, 2]], ["List Paragraph", "nested", [1, 1]],
                       ["List Paragraph", "third", [0, 3]], ["Normal", "", null],
                       ["Heading 2", "References", null], ["List Paragraph", "Mail", [0, 1]]],
        "links": ["https://example.com/a?b=1&c=2", "mailto:me@example.com"],
        "table": [["Name", "Value"], ["x", "1"]]})J"));
}

TEST(OfficeReaders, ZipinfoSeesTheSameFixedEntriesInEveryTimeZone) {
    brind::testing::TempDir tmp;
    brind::testing::ScopedEnv env;
    const struct {
        const char* name;
        Result<std::string> (*writer)(std::string_view);
    } writers[] = {{"a.xlsx", docs::markdown_to_xlsx}, {"a.pptx", docs::markdown_to_pptx}, {"a.docx", docs::markdown_to_docx}};
    for (const auto& w : writers) {
        env.set("TZ", "UTC");
        ::tzset();
        const auto utc = w.writer(k_report);
        env.set("TZ", "Pacific/Kiritimati");
        ::tzset();
        const auto kiritimati = w.writer(k_report);
        ASSERT_TRUE(utc && kiritimati) << w.name;
        EXPECT_EQ(*utc, *kiritimati) << w.name;
        const auto path = write_package(tmp.path(), w.name, utc);
        const std::string listing = run_tool({"zipinfo", "-v", path.string()});
        std::size_t files = 0, deflated = 0, dates = 0, modes = 0;
        for (auto at = listing.find("Central directory entry #"); at != std::string::npos;
             at = listing.find("Central directory entry #", at + 1))
            ++files;
        for (auto at = listing.find("compression method:"); at != std::string::npos;
             at = listing.find("compression method:", at + 1))
            if (listing.compare(listing.find_first_not_of(' ', at + 19), 8, "deflated") == 0) ++deflated;
        for (auto at = listing.find("1980 Jan 1 00:00:00"); at != std::string::npos;
             at = listing.find("1980 Jan 1 00:00:00", at + 1))
            ++dates;
        for (auto at = listing.find("-rw-r--r--"); at != std::string::npos; at = listing.find("-rw-r--r--", at + 1))
            ++modes;
        EXPECT_GT(files, 5u) << w.name;
        EXPECT_EQ(deflated, files) << w.name;
        EXPECT_EQ(dates, files) << w.name;
        EXPECT_EQ(modes, files) << w.name;
        EXPECT_EQ(listing.find("Zip64"), std::string::npos) << w.name;
        std::size_t clear = 0;
        for (auto at = listing.find("file security status:"); at != std::string::npos;
             at = listing.find("file security status:", at + 1))
            if (listing.compare(listing.find_first_not_of(' ', at + 21), 13, "not encrypted") == 0) ++clear;
        EXPECT_EQ(clear, files) << w.name;
    }
    ::tzset();
}

TEST(OfficeReaders, OfficeparserReadsEverySlidesText) {
    const fs::path npm = fs::path(BRIND_SOURCE_DIR) / "tests/docs/npm";
    if (!fs::exists(npm / "node_modules/officeparser")) GTEST_SKIP() << "tests/docs/npm is not installed (scripts/setup)";
    brind::testing::TempDir tmp;
    std::string rows = "## Data\n| Name | Value |\n|---|---|\n";
    for (int i = 1; i <= 19; ++i) rows += "| row" + std::to_string(i) + " | " + std::to_string(i) + " |\n";
    const auto deck = write_package(tmp.path(), "deck.pptx",
                                    docs::markdown_to_pptx("# Opening\nSubtitle words\n## Plan\n- **first** step\n"
                                                           "- [linked](https://x.example) step\n" + rows));
    const std::string text = run_tool({"node", (npm / "read_text.mjs").string(), deck.string()});
    for (const char* words : {"Opening", "Subtitle words", "Plan", "first step", "linked step", "row1", "row19",
                              "2 / 4", "4 / 4"})
        EXPECT_NE(text.find(words), std::string::npos) << words << "\n" << text;
    // A table, then a code block: the reader meets them in the reply's order.
    const auto ordered = write_package(tmp.path(), "ordered.pptx",
                                       docs::markdown_to_pptx("## Order\n| key |\n|---|\n| table cell |\n```\ncode line\n```\n"));
    const std::string in_order = run_tool({"node", (npm / "read_text.mjs").string(), ordered.string()});
    ASSERT_NE(in_order.find("code line"), std::string::npos) << in_order;
    EXPECT_LT(in_order.find("table cell"), in_order.find("code line")) << in_order;
}

TEST(OfficeReaders, LibreOfficeConvertsEveryKindAndComputesFormulas) {
    const auto program = soffice();
    if (!program) GTEST_SKIP() << "LibreOffice is not installed";
    brind::testing::TempDir tmp;
    const fs::path profile = tmp.path() / "profile";

    const auto book = write_package(tmp.path(), "sales.xlsx", docs::markdown_to_xlsx(k_sales));
    std::string deck_md = "# Quarterly review\nResults in brief\n";
    for (int i = 2; i <= 5; ++i) deck_md += "## Chapter " + std::to_string(i) + "\n- point " + std::to_string(i) + "\n";
    const auto deck = write_package(tmp.path(), "deck.pptx", docs::markdown_to_pptx(deck_md));
    const auto doc = write_package(tmp.path(), "report.docx", docs::markdown_to_docx(k_report));
    const auto pdfs = convert_to_pdf(*program, profile, {book, deck, doc});

    const std::string sheet = run_tool({"pdftotext", "-layout", pdfs[0].string(), "-"});
    EXPECT_NE(sheet.find("Total"), std::string::npos) << sheet;
    EXPECT_NE(sheet.find("254.49"), std::string::npos) << sheet;  // the sum, computed on opening

    const fs::path& pdf = pdfs[1];
    const std::string info = run_tool({"pdfinfo", pdf.string()});
    const auto pages = info.find("Pages:");
    ASSERT_NE(pages, std::string::npos) << info;
    EXPECT_EQ(std::stoi(info.substr(pages + 6)), 5) << info;
    const std::string page2 = run_tool({"pdftotext", "-f", "2", "-l", "2", pdf.string(), "-"});
    EXPECT_NE(page2.find("Chapter 2"), std::string::npos) << page2;
    EXPECT_NE(page2.find("point 2"), std::string::npos) << page2;
    std::string squeezed = page2;
    std::erase(squeezed, ' ');  // the text layer may close up the footer's spaces
    EXPECT_NE(squeezed.find("2/5"), std::string::npos) << page2;
    EXPECT_NE(run_tool({"pdftotext", "-f", "1", "-l", "1", pdf.string(), "-"}).find("Quarterly review"),
              std::string::npos);

    const std::string txt = run_tool({"pdftotext", pdfs[2].string(), "-"});
    for (const char* words : {"Report", "Intro with a link and bold.", "first", "nested", "Name", "Mail"})
        EXPECT_NE(txt.find(words), std::string::npos) << words << "\n" << txt;
}
