#pragma once
// Markdown to an Excel workbook in memory. Every table of the answer becomes a sheet named
// after the heading above it; an answer without tables becomes one sheet of its lines (or of
// its "key: value" lines). Cells are typed: allowed formulas stay live, numbers, percentages
// and currency amounts become numbers with a matching format, the rest is shared text. Every
// sheet's header row is styled and frozen.

#include "platform/result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::docs {

// The workbook's bytes; fails only with the ZIP writer's error.
Result<std::string> markdown_to_xlsx(std::string_view markdown);

// Whether the text after a cell's leading "=" (trimmed) is kept as a formula: it calls only
// known functions, or it is plain arithmetic on cell references and numbers; never a link.
bool looks_like_formula(std::string_view text);
// The number a cell text stands for ("1,234.5", "-3", ".5"); none for "007", "0,5", "1e5".
std::optional<double> parse_plain_number(std::string_view text);
// A legal sheet name for `wanted`: no *, /, :, ?, [, \ or ], white space collapsed, no
// apostrophe at either end, at most 31 UTF-16 units; "Sheet" when nothing is left.
std::string clean_sheet_name(std::string_view wanted);
// `cleaned` made unique among `taken` (compared case-blind over all of Unicode) with a
// " (2)" ... " (99)" suffix; `fallback` when every one of those is taken too.
std::string unique_sheet_name(const std::string& cleaned, const std::vector<std::string>& taken,
                              const std::string& fallback);
// The letters of column `index` (from 0): A ... Z, AA, AB, ...
std::string column_letters(std::size_t index);
// The shortest decimal form that reads back as `value`, never with an exponent.
std::string format_number(double value);

}  // namespace brind::docs
