#include "search/page_decode.hpp"
#include "search/page_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace brind::search {
namespace {

Result<PageText> convert(std::string body, std::optional<std::string> type, bool truncated = false) {
    FetchedPage page;
    page.body = std::move(body);
    page.content_type = std::move(type);
    page.status = 200;
    page.truncated = truncated;
    return html_to_text(page, nullptr);
}

std::string text_of(const std::string& html) { return read_html(html).text; }

TEST(PageText, ChoosesTheReaderByBodyAndMediaType) {
    EXPECT_EQ(convert("%PDF-1.7 ...", "text/html").error().message(), k_no_pdf_reader);
    EXPECT_EQ(convert("%PDF-1.7 ...", "text/plain", true).error().message(), k_pdf_too_big);
    EXPECT_EQ(convert("x", "application/pdf", true).error().message(), k_pdf_too_big);
    for (auto type : {std::optional<std::string>(), std::optional<std::string>("application/json"),
                      std::optional<std::string>("image/png"), std::optional<std::string>("")})
        EXPECT_EQ(convert("<p>x</p>", type).error().message(), k_unreadable_page);
    auto html = convert("<title>T</title><p>x</p>", " TEXT/HTML ; charset=utf-8");
    ASSERT_TRUE(html);
    EXPECT_EQ(html->text, "x");
    EXPECT_EQ(html->title, "T");
    auto css = convert("a {\n  b: c;\n}\n", "text/css");
    ASSERT_TRUE(css);
    EXPECT_EQ(css->text, "a {\n  b: c;\n}\n");
    EXPECT_FALSE(css->title);
    EXPECT_EQ(css->meta, PageMeta{});

    PdfReader reader = [](std::string_view) {
        return Result<PageText>(PageText{"pdf text", "  A   title ", {{"  Ann  "}, " 2024 ", std::nullopt}});
    };
    FetchedPage pdf{"%PDF-1.4", std::nullopt, "application/octet-stream", 200, false};
    auto read = html_to_text(pdf, reader);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text, "pdf text");
    EXPECT_EQ(read->title, "A title");
    EXPECT_EQ(read->meta, (PageMeta{{"Ann"}, "2024", std::nullopt}));
}

TEST(PageText, ReadableTextEdgeCases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<h1>News</h1><p>Today &amp; tomorrow</p>", "News Today & tomorrow"},
        {"<table><tr><td>a</td><td>b</td></tr></table>", "a b"},
        {"<b>a</b>b", "ab"},
        {"<p>keep</p><script>var x = '<p>no</p>';</script><p>after</p>", "keep after"},
        {"<p>before</p><script>never closed <p>gone</p>", "before"},
        {"<p>before</p><style>p{}</style>after", "before after"},
        {"<nav>menu</nav><p>body</p>", "body"},
        {"<nav class=x>menu <p>body</p>", "menu body"},  // no closing nav anywhere: only the tag goes
        {"<header>h</header><footer>f</footer><noscript>n</noscript><main>m</main>", "m"},
        {"<navbar>kept</navbar>", "kept"},
        {"<p>a</p><!-- hidden --><p>b</p>", "a b"},
        {"<p>&lt;b&gt;literal&lt;/b&gt;</p>", "<b>literal</b>"},
        {"<p>&eacute;t&eacute; &copy; &euro;</p>", "\u00e9t\u00e9 \u00a9 \u20ac"},  // every named reference
        {"a < b and c > d", "a < b and c > d"},
        {"<div>one<br>two</div>", "one two"},
        {"<p>  spaced \n\t out  </p>", "spaced out"},
        {"<html><body><p>a</p></body></html><p>b</p>", "a b"},  // read on past the end tags, as a browser does
        {"<p>a</p></HTML >\n<!DOCTYPE html><html><body><p>b</p></body></html>", "a b"},
        {"", ""},
    };
    for (const auto& [html, want] : cases) EXPECT_EQ(text_of(html), want) << html;
}

TEST(PageText, Title) {
    EXPECT_EQ(read_html("<title>A &amp; B</title>").title, "A & B");
    EXPECT_EQ(read_html("<TITLE>Upper</TITLE>").title, "Upper");
    EXPECT_FALSE(read_html("<title></title><p>x</p>").title);
    EXPECT_FALSE(read_html("<title>   </title><p>x</p>").title);
    const PageText unclosed = read_html("<title>No end <p>body");
    EXPECT_FALSE(unclosed.title);
    EXPECT_EQ(unclosed.text, "No end body");
    EXPECT_EQ(read_html("<title>First</title><title>Second</title>").title, "First");
}

TEST(PageDecode, LabelsHeadersMarkupAndByteOrderMarks) {
    EXPECT_EQ(encoding_for_label(" Latin1 "), "windows-1252");
    EXPECT_EQ(encoding_for_label("ISO-8859-1"), "windows-1252");
    EXPECT_EQ(encoding_for_label("sjis"), "Shift_JIS");
    EXPECT_EQ(encoding_for_label("no-such"), std::nullopt);
    const std::string e_acute_1252 = "caf\xE9";
    EXPECT_EQ(decode_page_bytes(e_acute_1252, "text/html; charset=ISO-8859-1", true), "caf\u00e9");
    EXPECT_EQ(decode_page_bytes(e_acute_1252, "text/html; charset=\"'latin1'\"", true), "caf\u00e9");
    EXPECT_EQ(decode_page_bytes("\x80\x81", "text/plain; charset=windows-1252", false), "\u20ac\u0081");
    // An unknown header label: the markup decides for HTML, UTF-8 for plain text.
    const std::string declared = "<meta charset=\"windows-1251\">\xD7";
    EXPECT_EQ(decode_page_bytes(declared, "text/html; charset=bogus", true), "<meta charset=\"windows-1251\">\u0427");
    EXPECT_EQ(decode_page_bytes(declared, "text/plain; charset=bogus", false),
              "<meta charset=\"windows-1251\">\xEF\xBF\xBD");
    EXPECT_EQ(decode_page_bytes("<meta charset=utf-16>\xC3\xA9", "text/html", true), "<meta charset=utf-16>\u00e9");
    const std::string late = std::string(1100, ' ') + "<meta charset=windows-1251>\xD7";
    EXPECT_TRUE(decode_page_bytes(late, "text/html", true).ends_with("\xEF\xBF\xBD"));
    EXPECT_EQ(decode_page_bytes(std::string("\xFF\xFE" "a\0", 4), "text/html; charset=utf-8", true), "a");
    EXPECT_EQ(decode_page_bytes(std::string("\xFE\xFF\x00\x62", 4), "", false), "b");
    EXPECT_EQ(decode_page_bytes("\xEF\xBB\xBFx", "text/plain; charset=windows-1251", false), "x");
    EXPECT_EQ(decode_page_bytes("\xC3\x28", "", false), "\xEF\xBF\xBD(");
    // The multi-byte decoders, and malformed input as U+FFFD.
    EXPECT_EQ(decode_with_encoding("\x93\xFA\x96\x7B", "Shift_JIS"), "\u65e5\u672c");
    EXPECT_EQ(decode_with_encoding("\xC8\xD5", "GBK"), "\u65e5");
    EXPECT_EQ(decode_with_encoding("\xC0\xCF", "EUC-KR"), "\uc77c");
    EXPECT_EQ(decode_with_encoding("\xFF", "Shift_JIS"), "\xEF\xBF\xBD");
    EXPECT_EQ(decode_with_encoding(std::string("\x00\xD8\x41\x00", 4), "UTF-16LE"), "\xEF\xBF\xBD" "A");
    EXPECT_EQ(decode_with_encoding("\x80", "x-user-defined"), "\uF780");
    EXPECT_EQ(decode_with_encoding("abc", "replacement"), "\xEF\xBF\xBD");
}

TEST(PageText, DeepNestingReturns) {
    std::string nested;
    nested.reserve(12'000'000);
    for (int i = 0; i < 1'000'000; ++i) nested += "<div>";
    nested += "deep";
    EXPECT_EQ(text_of(nested), "deep");
}

TEST(PageText, HostileMarkupReturns) {
    EXPECT_NO_FATAL_FAILURE(text_of(std::string(5 * 1024 * 1024, '<')));
    EXPECT_EQ(text_of("<p>a</p><!-- never closed <p>b</p>").substr(0, 1), "a");
    EXPECT_EQ(text_of("<p>a</p><script>x"), "a");
    EXPECT_EQ(text_of(std::string("<p>a\0b</p>", 10)), "a\uFFFDb");
}

}  // namespace
}  // namespace brind::search
