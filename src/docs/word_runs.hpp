#pragma once
// One line of Markdown as WordprocessingML runs: strong emphasis, emphasis, strike-through,
// code spans, links (web and mail addresses become hyperlinks whose targets the caller
// keeps), images as their text and backslash escapes; and the run, paragraph and table XML
// that the Word writer builds its body from.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::docs {

struct RunFlags {
    bool bold = false;
    bool italic = false;
    bool strike = false;
};

// The hyperlink targets of one document in order; target i is relationship "rId{i+10}".
using WordLinks = std::vector<std::string>;
inline constexpr std::size_t k_first_link_rel_id = 10;

// "&", "<", ">" and '"' escaped; apostrophes kept.
std::string escape_xml_text(std::string_view text);
// The text without what XML forbids or Word would show as boxes: tabs become spaces, C0 and
// C1 controls, U+FFFE and U+FFFF are dropped, invalid UTF-8 becomes U+FFFD.
std::string clean_word_text(std::string_view text);

// One run; written even when the text is empty.
std::string word_run(std::string_view text, RunFlags flags, std::optional<std::string_view> style = std::nullopt);
// One paragraph with its properties (none when empty) and runs.
std::string word_paragraph(std::string_view properties, std::string_view runs);
// The runs of one line; `header` makes every run start bold (table header cells).
std::string word_inline_runs(std::string_view line, WordLinks& links, bool header = false);

// The cells of a table row; "\|" does not separate cells.
std::vector<std::string> word_table_cells(std::string_view line);
// The table as wide as the header row, followed by an empty paragraph.
std::string word_table(std::string_view header, const std::vector<std::string_view>& body, WordLinks& links);

}  // namespace brind::docs
