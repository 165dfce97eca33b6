#pragma once
// The small, line-oriented reading of Markdown that the spreadsheet and slide writers share:
// headings, list items, table rows, inline emphasis and links, and the escaping of every text
// they put into XML. Not CommonMark: a line matches one of these simple rules or is plain.
// Every function is pure, total on any UTF-8 text, and never fails.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::docs {

struct Heading {
    int level = 1;     // 1 to 6
    std::string text;  // never empty
};

struct ListItem {
    std::size_t indent = 0;  // leading spaces and tabs, each counting one
    std::string text;        // may be empty
};

// A piece of a line with uniform emphasis; code spans and links come out as plain runs.
struct InlineRun {
    std::string text;  // never empty
    bool bold = false;
    bool italic = false;
};

// The lines of a text, cut at every line feed (a carriage return stays on its line).
std::vector<std::string_view> split_lines(std::string_view text);

// "## Title ##" -> level 2, "Title"; "#Title", "# ", "####### x" -> nothing.
std::optional<Heading> parse_heading(std::string_view line);
// "- x", "* x", "+ x", "12. x", "3) x" (one space after the marker); numbered or not is not told.
std::optional<ListItem> parse_list_item(std::string_view line);
// The row of dashes and colons under a table header: "| --- | :-: |".
bool is_table_separator(std::string_view line);
// A line that can be a table row: trimmed, it holds a pipe and is at least 3 bytes long.
bool is_table_row_line(std::string_view line);
// A horizontal rule: only "-" and spaces with "---" in it, or only "*" and spaces with "***".
bool is_rule_line(std::string_view trimmed);
// The trimmed cells between the pipes; one pipe is dropped at each end, empty cells are kept.
std::vector<std::string> split_table_row(std::string_view line);

// Links become their text, then "**"/"__" toggle bold, "*" toggles italic and backticks drop.
std::vector<InlineRun> parse_inline_runs(std::string_view text);
// The text of every run, joined; not trimmed.
std::string inline_plain_text(std::string_view text);

// The text made safe for XML character data and quoted attribute values: the five markup
// characters escaped; control characters other than tab, line feed and carriage return, and
// U+FFFE and U+FFFF, dropped; invalid UTF-8 replaced by U+FFFD.
std::string escape_xml(std::string_view text);

}  // namespace brind::docs
