// The PDF text mode: Info decoding rules as tables, then the real child on the fixtures.
#include "docs/pdf_reader.hpp"
#include "docs/pdf_text.hpp"

#include "docs/pdf_fixtures.hpp"

#include <iconv.h>

#include <future>
#include <map>
#include <sstream>

namespace brind::docs {
namespace {

using brind::testing::pdf_fixture;
using brind::testing::pdf_fixture_bytes;
using brind::testing::real_pdf_child;

TEST(PdfInfo, TextStringsDecodeByMarkThenUtf8ThenLatin1) {
    using namespace std::string_literals;
    struct Case {
        std::string bytes;
        std::optional<std::string> text;
    } cases[] = {
        {"\xFE\xFF\x00\x41\x00\xE9"s, "A\xC3\xA9"},
        {"\xFE\xFF\x00\x41\x00"s, "A"},                           // odd last byte dropped
        {"\xFE\xFF\xD8\x3D\xDE\x00"s, "\xF0\x9F\x98\x80"},        // a surrogate pair
        {"\xFE\xFF\xD8\x3D\x00\x41"s, "\xEF\xBF\xBD" "A"},        // unpaired high surrogate
        {"\xFE\xFF\xDE\x00"s, "\xEF\xBF\xBD"},                    // lone low surrogate
        {"Caf\xC3\xA9", "Caf\xC3\xA9"},                          // valid UTF-8 as it is
        {"Caf\xE9", "Caf\xC3\xA9"},                              // else Latin-1
        {"  \t ", std::nullopt},
        {"\xFE\xFF\x00\x20"s, std::nullopt},
        {"  Title \n", "Title"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_pdf_text_string(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
}

// What poppler's to_utf8 gives for a page's text: iconv from UTF-16 in host order (little-
// endian here), the output up to the first unit iconv refuses.
std::string iconv_utf8(std::u16string_view units) {
    iconv_t cd = ::iconv_open("UTF-8", "UTF-16LE");
    EXPECT_NE(cd, iconv_t(-1));
    std::string out(units.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(reinterpret_cast<const char*>(units.data()));
    std::size_t in_left = units.size() * 2;
    char* at = out.data();
    std::size_t out_left = out.size();
    ::iconv(cd, &in, &in_left, &at, &out_left);
    ::iconv_close(cd);
    out.resize(out.size() - out_left);
    return out;
}

TEST(PdfText, PageTextTurnsToUtf8AsIconvTurnsIt) {
    const std::u16string cases[] = {
        u"", u"plain text\n\f", u"Caf\u00e9 \u2713 \u4e2d\u6587", u"\U0001F600 and \U0010FFFF", u"\uFEFFmark kept",
        std::u16string(u"ab") + char16_t(0xD800),                      // a high surrogate at the end
        std::u16string(u"a") + char16_t(0xDC00) + u"b",                // a lone low surrogate
        std::u16string(u"a") + char16_t(0xD800) + u"b",                // a high one before a letter
        std::u16string(u"x") + char16_t(0xDBFF) + char16_t(0xDFFF),   // the last pair
    };
    for (const auto& units : cases) {
        std::string ours = "before|";
        append_utf16_as_utf8(ours, units);
        EXPECT_EQ(ours, "before|" + iconv_utf8(units)) << ::testing::PrintToString(ours);
    }
}

TEST(PdfInfo, CreationDatesAndAuthors) {
    struct Case {
        std::string value;
        std::optional<std::string> date;
    } dates[] = {
        {"D:20230115093000+01'00'", "2023-01-15"}, {"20230115", "2023-01-15"}, {"D:2023", std::nullopt},
        {"D:2023-01-15", std::nullopt},           {"D:20231399", "2023-13-99"}, {"D:", std::nullopt},
    };
    for (const auto& c : dates)
        EXPECT_EQ(pdf_date_from_creation(c.value), c.date) << c.value;
    EXPECT_EQ(split_pdf_authors("Ann Lee; ; Bo Chen;"), (std::vector<std::string>{"Ann Lee", "Bo Chen"}));
    EXPECT_TRUE(split_pdf_authors(" ; ;").empty());
}

// What the child answers for each fixture, through the parent's own reader.
struct TextCase {
    std::string file;
    std::optional<std::string> title;
    std::vector<std::string> authors;
    std::optional<std::string> date;
    std::string error;  // empty: a text answer
};

void expect_text_answers(const std::vector<TextCase>& cases, const PdfChildRunner& runner = real_pdf_child()) {
    auto runs = brind::testing::run_side_by_side<Result<PdfTextResult>>(cases.size(), [&](std::size_t i) {
        return read_pdf_text_in_child(pdf_fixture_bytes(cases[i].file), runner);
    });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const TextCase& c = cases[i];
        // A good answer also means the child exited with status 0 (anything else is refused).
        auto& r = runs[i];
        if (!c.error.empty()) {
            ASSERT_FALSE(r.has_value()) << c.file;
            EXPECT_EQ(r.error().message(), c.error) << c.file;
            continue;
        }
        ASSERT_TRUE(r.has_value()) << c.file << ": " << r.error().message();
        EXPECT_EQ(r->title, c.title) << c.file;
        EXPECT_EQ(r->meta.authors, c.authors) << c.file;
        EXPECT_EQ(r->meta.date, c.date) << c.file;
        EXPECT_FALSE(r->meta.site) << c.file;
        EXPECT_NE(r->text.find("Page 1 of"), std::string::npos) << c.file;
    }
}

TEST(PdfTextChild, InfoEntries) {
    expect_text_answers({
        {"meta.pdf", "Caf\xC3\xA9 \xE2\x9C\x93 report", {"Ann Lee", "Bo Chen"}, "2023-01-15", ""},
        {"latin1.pdf", "Caf\xC3\xA9 cr\xC3\xA8me", {"J\xC3\xBCrgen"}, std::nullopt, ""},
        {"title-lf.pdf", "first line\nsecond line", {}, std::nullopt, ""},
        {"blank-title.pdf", std::nullopt, {}, std::nullopt, ""},
        {"name-title.pdf", std::nullopt, {}, std::nullopt, ""},
        {"info-array.pdf", std::nullopt, {}, std::nullopt, ""},
        {"text-3.pdf", std::nullopt, {}, std::nullopt, ""},
    });
}

TEST(PdfTextChild, CreationDates) {
    expect_text_answers({
        {"date-0.pdf", std::nullopt, {}, "2023-01-15", ""},
        {"date-1.pdf", std::nullopt, {}, "2023-01-15", ""},
        {"date-2.pdf", std::nullopt, {}, std::nullopt, ""},
        {"date-3.pdf", std::nullopt, {}, std::nullopt, ""},
        {"date-4.pdf", std::nullopt, {}, "2023-13-99", ""},
    });
}

TEST(PdfTextChild, PasswordsScansAndDamage) {
    expect_text_answers({
        {"enc-empty.pdf", std::nullopt, {}, std::nullopt, ""},
        {"enc-secret.pdf", {}, {}, {}, std::string(k_pdf_password)},
        {"blank-text.pdf", {}, {}, {}, std::string(k_pdf_no_text)},
        {"scan.pdf", {}, {}, {}, std::string(k_pdf_no_text)},
        {"empty.pdf", {}, {}, {}, std::string(k_pdf_damaged)},
        {"truncated.pdf", {}, {}, {}, std::string(k_pdf_damaged)},
    });
}

// The program's own start function enters the same mode.
TEST(PdfTextChild, TheProgramIsTheChild) {
    expect_text_answers({{"meta.pdf", "Caf\xC3\xA9 \xE2\x9C\x93 report", {"Ann Lee", "Bo Chen"}, "2023-01-15", ""},
                         {"enc-secret.pdf", {}, {}, {}, std::string(k_pdf_password)}},
                        brind::testing::program_pdf_child());
}

std::multiset<std::string> words_of(const std::string& text) {
    std::multiset<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        out.insert(w);
    return out;
}

void expect_words_of_pdftotext(const char* name) {
    {
        auto ours = read_pdf_text_in_child(pdf_fixture_bytes(name), real_pdf_child());
        ASSERT_TRUE(ours.has_value()) << name << ": " << ours.error().message();
        auto theirs = process::run({.argv = {"pdftotext", pdf_fixture(name).string(), "-"}}, std::chrono::seconds(25),
                                   nullptr);
        ASSERT_TRUE(theirs && theirs->status.success()) << name;
        EXPECT_EQ(words_of(ours->text), words_of(theirs->out)) << name;
    }
}

TEST(PdfTextChild, WordsAgreeWithPdftotext) {
    std::vector<std::future<void>> runs;
    for (const char* name : {"text-1.pdf", "text-3.pdf", "text-10.pdf", "meta.pdf"})
        runs.push_back(std::async(std::launch::async, expect_words_of_pdftotext, name));
    for (auto& r : runs)
        r.get();
}

// The worker itself, in this process: a thousand pages take the child longer than its deadline
// on a loaded machine, and the text is the worker's whatever process runs it.
TEST(PdfTextChild, WordsOfAThousandPagesAgreeWithPdftotext) {
    auto ours = extract_pdf_text_and_meta(pdf_fixture_bytes("text-1000.pdf"));
    ASSERT_TRUE(ours.has_value()) << ours.error().message();
    auto theirs = process::run({.argv = {"pdftotext", pdf_fixture("text-1000.pdf").string(), "-"}},
                               std::chrono::seconds(25), nullptr);
    ASSERT_TRUE(theirs && theirs->status.success());
    EXPECT_EQ(words_of(ours->text), words_of(theirs->out));
    EXPECT_EQ(std::count(ours->text.begin(), ours->text.end(), '\f'), 1000);
}

}  // namespace
}  // namespace brind::docs
