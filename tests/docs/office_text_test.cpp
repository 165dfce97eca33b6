// Office text: what the reader makes of real documents from python-docx, openpyxl and
// LibreOffice (its words checked against docx2txt and xlsx2csv), the layout and walk rules on
// hand-made archives, and the limits and damage that must be refused.

#include "docs/office_text.hpp"

#include "platform/process.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Its own namespace: the tests are built in unity batches.
namespace brind::docs::office_text_test {

namespace fs = std::filesystem;

namespace {

const fs::path k_fixtures = BRIND_OFFICE_FIXTURES;

std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Result<OfficeText> read_fixture(const std::string& name, bool office = true) {
    const fs::path path = k_fixtures / name;
    EXPECT_TRUE(fs::exists(path)) << path;
    return read_office_text(bytes_of(path), office);
}

std::string message_of(const Result<OfficeText>& r) { return r ? "<read: " + r->format + ">" : r.error().message(); }

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '"') {
            if (!word.empty()) out.push_back(std::exchange(word, {}));
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) out.push_back(word);
    return out;
}

std::optional<std::string> program_output(std::vector<std::string> argv) {
    process::SpawnOptions o;
    o.argv = std::move(argv);
    auto r = process::run(o, std::chrono::seconds(60), nullptr);
    if (!r || !r->status.success()) return std::nullopt;
    return r->out;
}

}  // namespace

TEST(OfficeText, LayoutDecidesTheFormatWhateverTheName) {
    struct Case {
        const char* file;
        bool office;
        const char* want;  // the format, or the message
    };
    const Case cases[] = {
        {"word_and_sheets.zip", false, "docx"},
        {"deck_named_docx.docx", true, "pptx"},
        {"plain.zip", false, "That looks like a program or other binary file, not something to read."},
        {"plain.zip", true, "That file looks damaged, so I can't read it."},
        {"truncated.docx", false, "That file looks damaged, so I can't read it."},
        {"truncated.docx", true, "That file looks damaged, so I can't read it."},
        {"capital_word.docx", false, "That looks like a program or other binary file, not something to read."},
    };
    for (const auto& c : cases) {
        const auto r = read_fixture(c.file, c.office);
        EXPECT_EQ(r ? r->format : r.error().message(), c.want) << c.file << " office=" << c.office;
    }
}

TEST(OfficeText, WordRunsTabsBreaksReferencesAndNestedUnits) {
    const auto r = read_fixture("runs.docx");
    ASSERT_TRUE(r) << message_of(r);
    EXPECT_EQ(r->format, "docx");
    // Tab stops in the paragraph's properties add no tab; the tab element does. The text box's
    // paragraph carries the outer text gathered so far; CDATA adds nothing; instrText is no text.
    EXPECT_EQ(r->text, "a\tb \nc\n\nA&<B\xF0\x9F\x98\x80\nline\nend\nouter box\n after\nshown");
    const auto empty = read_fixture("empty_body.docx");
    ASSERT_TRUE(empty) << message_of(empty);
    EXPECT_EQ(empty->format, "docx");
    EXPECT_EQ(empty->text, "");
}

TEST(OfficeText, SheetsInNumberOrderWithTheirOwnNumbers) {
    const auto r = read_fixture("sheets_1_2_10.xlsx");
    ASSERT_TRUE(r) << message_of(r);
    EXPECT_EQ(r->text, "Sheet 1\ns1\nSheet 2\ns2\nSheet 3\nSheet 7\nSheet 10\ns10");
    const auto two_five = read_fixture("sheets_2_5.xlsx");
    ASSERT_TRUE(two_five) << message_of(two_five);
    EXPECT_EQ(two_five->text, "Sheet 2\nSheet 5");
}

TEST(OfficeText, CellsSharedStringsColumnsAndDroppedValues) {
    const auto r = read_fixture("cells.xlsx");
    ASSERT_TRUE(r) << message_of(r);
    EXPECT_EQ(r->text,
              "Sheet 1\n"
              "zero,,two-b\n"     // A1 and C1 only; the empty si before "two-b" kept its place
              ",7\n"              // only B
              ",,,d,e\n"          // a cell without r after D goes to E
              "later\n"           // the later value of one column wins
              "with, comma\n"     // index 4 of 4, an empty text, "x" and " 1" dropped; "+3" taken
              "3,1,#DIV/0!,a\n"   // cached values, booleans, errors; the empty row vanishes
              "lower,beyond\n"    // lower-case letters count; beyond XFD has no column
              "Sheet 3\n"
              "Sheet 4\n"
              "with, comma");    // an empty shared string takes no slot
}

TEST(OfficeText, SlidesInOrderWithHeadingsAndEmptyParagraphs) {
    const auto r = read_fixture("deck.pptx");
    ASSERT_TRUE(r) << message_of(r);
    EXPECT_EQ(r->format, "pptx");
    EXPECT_EQ(r->text, "Slide 1:\nfirst\nSlide 2:\nsecond\n\nSlide 3:");
}

TEST(OfficeText, DamagedArchivesAndParts) {
    const char* damaged = "That file looks damaged, so I can't read it.";
    for (const char* file : {"flipped_crc.docx", "encrypted.docx", "bzip2.docx", "zero_char_ref.docx",
                             "undeclared_entity.docx", "mismatched_end.docx", "entity_bomb.docx",
                             "entity_bomb_utf16le.docx", "entity_bomb_utf16le_bom.docx"})
        EXPECT_EQ(message_of(read_fixture(file)), damaged) << file;
    const auto stored = read_fixture("stored.docx");
    ASSERT_TRUE(stored) << message_of(stored);
    EXPECT_EQ(stored->text, "secret");
    const auto latin1 = read_fixture("not_utf8.docx");
    ASSERT_TRUE(latin1) << message_of(latin1);
    EXPECT_EQ(latin1->text, "caf\xEF\xBF\xBD");
}

// Each bomb unpacks tens of megabytes, so each stands in a test of its own.
const char* k_too_large = "That document is far larger once unpacked than the file is, so I won't read it.";

std::string outcome_of(const char* file) {
    const auto r = read_fixture(file);
    return r ? "read" : r.error().message();
}

TEST(OfficeText, APartOf64MiBIsReadAndOneByteMoreIsNot) {
    EXPECT_EQ(outcome_of("part_64mib.xlsx"), "read");
    EXPECT_EQ(outcome_of("part_64mib_plus_1.xlsx"), k_too_large);
}

// The allowance of one call is reached with limits a thousand times smaller than the real ones
// (200 KiB in all, 64 KiB a part), on fixtures made to those limits: what is counted and where
// it stops are the same, without unpacking hundreds of megabytes.
std::string outcome_within_small_limits(const char* file) {
    const OfficeLimits small{.unpack_allowance = 200u << 10, .part_unpack_cap = 64u << 10, .text_budget = 32u << 10};
    EXPECT_TRUE(fs::exists(k_fixtures / file)) << file;
    const auto r = read_office_text(bytes_of(k_fixtures / file), true, small);
    return r ? "read" : r.error().message();
}

TEST(OfficeText, APartLeftToLibxml2LateIsReadOnce) {
    const std::pair<const char*, const char*> cases[] = {
        {"late_comment.docx", "a\n"},
        {"late_comment.xlsx", "Sheet 1\ntwo,one"},
        {"late_comment.pptx", "Slide 1:\nfirst\nsecond"},
    };
    for (const auto& [file, want] : cases) {
        const auto r = read_fixture(file);
        ASSERT_TRUE(r) << file << ": " << message_of(r);
        EXPECT_EQ(r->text, want) << file;
    }
    EXPECT_EQ(outcome_within_small_limits("late_comment_budget.docx"), "read");
}

TEST(OfficeText, AfterTheAllowanceAnEmptyPartIsStillRead) {
    EXPECT_EQ(outcome_within_small_limits("allowance_then_empty.xlsx"), "read");
}

TEST(OfficeText, AfterTheAllowanceANonEmptyPartIsRefused) {
    EXPECT_EQ(outcome_within_small_limits("allowance_then_more.xlsx"), k_too_large);
}

TEST(OfficeText, TheTextBudgetHoldsExactlyAndNotOneByteMore) {
    EXPECT_EQ(outcome_of("budget_exact.docx"), "read");
    EXPECT_EQ(outcome_of("budget_plus_1.docx"), k_too_large);
}

TEST(OfficeText, EntriesSharingOneStreamSpendOneAllowance) {
    EXPECT_EQ(outcome_within_small_limits("overlapping_entries.xlsx"), k_too_large);
}

TEST(OfficeText, EmptyUnitsAndSharedStringsAreChargedAsTheyAreMade) {
    for (const char* file : {"empty_paragraphs.docx", "empty_paragraphs.pptx", "empty_shared_strings.xlsx"})
        EXPECT_EQ(outcome_within_small_limits(file), k_too_large) << file;
}

TEST(OfficeText, NumberedPartNames) {
    const std::vector<std::string> names = {"xl/worksheets/sheet12.xml", "xl/worksheets/_rels/sheet1.xml.rels",
                                            "xl/worksheets/sheet.xml",   "xl/worksheets/Sheet3.xml",
                                            "xl/worksheets/sheet+2.xml", "xl/worksheets/sheet02.xml",
                                            "xl/worksheets/sheet 5.xml", "xl/worksheets/sheet4294967295.xml",
                                            "xl/worksheets/sheet4294967296.xml", "xl/worksheets/sheet9.xml"};
    std::vector<std::string> got;
    for (const auto& p : list_numbered_parts(names, "xl/worksheets/", "sheet"))
        got.push_back(std::to_string(p.number) + "=" + p.name);
    EXPECT_EQ(got, (std::vector<std::string>{"2=xl/worksheets/sheet+2.xml", "2=xl/worksheets/sheet02.xml",
                                             "9=xl/worksheets/sheet9.xml", "12=xl/worksheets/sheet12.xml",
                                             "4294967295=xl/worksheets/sheet4294967295.xml"}));
}

TEST(OfficeText, RealDocumentsGiveTheWordsOfDebiansConverters) {
    if (!fs::exists(k_fixtures / "lo/features.docx")) GTEST_SKIP() << "LibreOffice is not installed";
    const auto docx = read_fixture("lo/features.docx");
    ASSERT_TRUE(docx) << message_of(docx);
    const auto docx2txt = program_output({"docx2txt", (k_fixtures / "lo/features.docx").string(), "-"});
    ASSERT_TRUE(docx2txt) << "docx2txt is not installed (scripts/setup)";
    EXPECT_EQ(words(docx->text), words(*docx2txt));

    // python-docx's own file: tabs, the break, two tab stops, empty paragraphs, the text box.
    const auto made = read_fixture("features.docx");
    ASSERT_TRUE(made) << message_of(made);
    EXPECT_EQ(made->text,
              "First paragraph with words\nleft\tright\nnext line\n\n\nbefore box inside box\n\n"
              "Last paragraph, with a comma & an ampersand");

    // xlsx2csv prints booleans and dates its own way: the sheets of strings and numbers match.
    const auto xlsx = read_fixture("lo/workbook.xlsx");
    ASSERT_TRUE(xlsx) << message_of(xlsx);
    const auto csv = program_output({"xlsx2csv", "-a", (k_fixtures / "lo/workbook.xlsx").string()});
    ASSERT_TRUE(csv) << "xlsx2csv is not installed (scripts/setup)";
    std::vector<std::string> ours, theirs;
    bool in_kinds = false;
    for (auto line : text::split(xlsx->text, "\n")) {
        if (line.starts_with("Sheet ")) {
            in_kinds = line == "Sheet 2";
            continue;
        }
        if (!in_kinds)
            for (auto& w : words(line)) ours.push_back(w);
    }
    in_kinds = false;
    for (auto line : text::split(*csv, "\n")) {
        if (line.starts_with("-------- ")) {
            in_kinds = line.find(" - Kinds") != std::string_view::npos;
            continue;
        }
        if (!in_kinds)
            for (auto& w : words(line)) theirs.push_back(w);
    }
    EXPECT_EQ(ours, theirs);
    // The formula's cached value, the date as its serial number, booleans as 0 and 1.
    EXPECT_NE(xlsx->text.find("Sheet 2\n1,0,3,45322,#N/A\napples"), std::string::npos) << xlsx->text;

    const auto deck = read_fixture("lo/deck.pptx");
    ASSERT_TRUE(deck) << message_of(deck);
    EXPECT_EQ(deck->format, "pptx");
    EXPECT_EQ(deck->text, "Slide 1:\nDeck title\nsecond line\nSlide 2:\nSlide two words");
}

}  // namespace brind::docs::office_text_test
