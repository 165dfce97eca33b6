#pragma once
// Character references and HTML fragments as the hand-written scanners read them: a short
// fixed table of named references plus the numeric forms, and a fragment turned into one
// clean line. Both never fail and never lose text: what they do not know stays as written.

#include <string>
#include <string_view>

namespace brind::search {

// The text with its character references decoded in one pass (the output of one reference is
// never decoded again). A reference counts only when its ";" is within 12 characters of its
// "&"; unknown names, other letter cases and bad numbers are copied as written.
std::string decode_html_entities(std::string_view text);

// A fragment of HTML as one line: everything from "<" to the next ">" removed (an unclosed "<"
// drops the rest, a stray ">" goes too), references decoded afterwards, runs of Unicode white
// space joined by single spaces, none at either end.
std::string html_fragment_text(std::string_view fragment);

}  // namespace brind::search
