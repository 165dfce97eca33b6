#pragma once
// Markdown to a Word document in memory, line by line: every non-blank text line is a
// paragraph of its own; fences, tables, headings, rules, quotes and nested lists (bullets and
// numbers, with the counts Word continues) become the matching styled content.

#include "platform/result.hpp"

#include <string>
#include <string_view>

namespace brind::docs {

// The document's bytes; fails only with the ZIP writer's error.
Result<std::string> markdown_to_docx(std::string_view markdown);

}  // namespace brind::docs
