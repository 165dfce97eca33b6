// The line parsers that the spreadsheet and slide writers share.
#include "docs/markdown_lines.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace brind::docs;

namespace {

std::string runs_text(const std::vector<InlineRun>& runs) {
    std::string out;
    for (const auto& r : runs) out += "[" + r.text + (r.bold ? "|b" : "") + (r.italic ? "|i" : "") + "]";
    return out;
}

}  // namespace

TEST(MarkdownLines, Headings) {
    const struct {
        std::string line;
        std::optional<std::pair<int, std::string>> want;
    } cases[] = {
        {"   ## Results ##", std::pair{2, "Results"}},
        {"# Title\r", std::pair{1, "Title"}},
        {"# C#", std::pair{1, "C"}},
        {"###### Six", std::pair{6, "Six"}},
        {"#  spaced  out  ", std::pair{1, "spaced  out"}},
        {"#Title", std::nullopt},
        {"#Heading", std::nullopt},
        {"# ", std::nullopt},
        {"## ", std::nullopt},
        {"## #", std::nullopt},
        {"####### Seven", std::nullopt},
        {"#\tTab", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto h = parse_heading(c.line);
        ASSERT_EQ(h.has_value(), c.want.has_value()) << c.line;
        if (h) {
            EXPECT_EQ(h->level, c.want->first) << c.line;
            EXPECT_EQ(h->text, c.want->second) << c.line;
        }
    }
}

TEST(MarkdownLines, ListItems) {
    const struct {
        std::string line;
        std::optional<std::pair<std::size_t, std::string>> want;
    } cases[] = {
        {"- item", std::pair{std::size_t{0}, "item"}},
        {"  * item", std::pair{std::size_t{2}, "item"}},
        {"\t1) step", std::pair{std::size_t{1}, "step"}},
        {"+ plus ", std::pair{std::size_t{0}, "plus"}},
        {"12. twelve", std::pair{std::size_t{0}, "twelve"}},
        {"- ", std::pair{std::size_t{0}, ""}},
        {"-", std::nullopt},
        {"1.", std::nullopt},
        {"-item", std::nullopt},
        {"1.5 kg", std::nullopt},
        {"*bold*", std::nullopt},
        {"-\titem", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto item = parse_list_item(c.line);
        ASSERT_EQ(item.has_value(), c.want.has_value()) << c.line;
        if (item) {
            EXPECT_EQ(item->indent, c.want->first) << c.line;
            EXPECT_EQ(item->text, c.want->second) << c.line;
        }
    }
}

TEST(MarkdownLines, TableSeparators) {
    for (const char* yes : {"| --- | :---: |", "---|---", "|:--|", "| - |", " |-|-| \r"})
        EXPECT_TRUE(is_table_separator(yes)) << yes;
    for (const char* no : {"| --- | |", "| === |", "| abc |", "|", "||", "", "| : |", "--- x"})
        EXPECT_FALSE(is_table_separator(no)) << no;
}

TEST(MarkdownLines, TableRows) {
    const struct {
        std::string line;
        std::vector<std::string> cells;
    } cases[] = {
        {"| a | b |", {"a", "b"}},
        {"| a | b |\r", {"a", "b"}},
        {"a||b", {"a", "", "b"}},
        {"|| x ||", {"", "x", ""}},
        {"|", {""}},
        {"", {""}},
        {"a|b|", {"a", "b"}},
        {"| a |  |", {"a", ""}},
        {"| a \\| b |", {"a \\", "b"}},
        {"| `x|y` |", {"`x", "y`"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_table_row(c.line), c.cells) << c.line;
}

TEST(MarkdownLines, InlineRunsAndPlainText) {
    const struct {
        std::string text, runs, plain;
    } cases[] = {
        {"Total: **42** items", "[Total: ][42|b][ items]", "Total: 42 items"},
        {"see [the guide](page.html) now", "[see the guide now]", "see the guide now"},
        {"`code` here", "[code][ here]", "code here"},
        {"**bold** and *it*", "[bold|b][ and ][it|i]", "bold and it"},
        {"a ** b", "[a ][ b|b]", "a  b"},
        {"[a](b) [c]", "[a [c]]", "a [c]"},
        {"x_y__z__", "[x_y][z|b]", "x_yz"},
        {"![alt](src)", "[!alt]", "!alt"},
        {"***both***", "[both|b|i]", "both"},
        {"****", "", ""},
        {"", "", ""},
        {"[open](no close", "[[open](no close]", "[open](no close"},
        {"[x] y", "[[x] y]", "[x] y"},
        {"[[a](b)", "[[a]", "[a"},
        {"[a](b)[c](d) [e](", "[ac [e](]", "ac [e]("},
        {"[a] [b](c)", "[[a] b]", "[a] b"},
        {"a\\*b", "[a\\][b|i]", "a\\b"},
        {"__under__", "[under|b]", "under"},
        {"  spaced  ", "[  spaced  ]", "  spaced  "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runs_text(parse_inline_runs(c.text)), c.runs) << c.text;
        EXPECT_EQ(inline_plain_text(c.text), c.plain) << c.text;
    }
}

TEST(MarkdownLines, EscapeXml) {
    const struct {
        std::string in, out;
    } cases[] = {
        {std::string("a\x01" "b<>'\"&"), "ab&lt;&gt;&apos;&quot;&amp;"},
        {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
        {std::string("nul\0x", 5), "nulx"},
        {"\x7f", "\x7f"},
        {"\xEF\xBF\xBE" "a\xEF\xBF\xBF" "b", "ab"},          // U+FFFE and U+FFFF are not XML characters
        {"\xEF\xBF\xBD\xE2\x82\xB1\xF0\x9F\x98\x80", "\xEF\xBF\xBD\xE2\x82\xB1\xF0\x9F\x98\x80"},
        {"bad\xC3(", "bad\xEF\xBF\xBD("},                    // invalid UTF-8 cannot reach the XML
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_xml(c.in), c.out) << c.in;
}

TEST(MarkdownLines, LinesAreCutAtLineFeedsOnly) {
    EXPECT_EQ(split_lines("a\r\nb\n\nc\n"), (std::vector<std::string_view>{"a\r", "b", "", "c", ""}));
    EXPECT_EQ(split_lines(""), (std::vector<std::string_view>{""}));
    EXPECT_EQ(split_lines("x\ry"), (std::vector<std::string_view>{"x\ry"}));
}
