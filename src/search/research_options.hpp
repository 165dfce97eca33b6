#pragma once
// The two choices a research turn is started with: how its sources are cited and how long
// the report should be.

#include <cstdint>

namespace brind::search {

enum class CitationStyle : std::uint8_t { apa, mla, chicago, ieee };
// In order of length.
enum class ReportLength : std::uint8_t { short_, standard, long_ };

}  // namespace brind::search
