#pragma once
// Plain text out of a Word, Excel or PowerPoint (Office Open XML) file held in memory: the Word
// body, the worksheets with their shared strings, or the slides. The archive is read in place
// within fixed limits, so a small file that unpacks to a great deal is refused instead of
// filling memory.

#include "platform/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brind::docs {

inline constexpr std::string_view k_office_damaged = "That file looks damaged, so I can't read it.";
inline constexpr std::string_view k_office_too_large =
    "That document is far larger once unpacked than the file is, so I won't read it.";
inline constexpr std::string_view k_binary_file = "That looks like a program or other binary file, not something to read.";

// What one call may unpack in all, what one part may unpack, and how much text it may make.
inline constexpr std::uint64_t k_unpack_allowance = 209'715'200;
inline constexpr std::uint64_t k_part_unpack_cap = 67'108'864;
inline constexpr std::uint64_t k_office_text_budget = 33'554'432;

// The three limits of one call; the defaults are the ones above, and a test may shrink them to
// reach a limit without unpacking hundreds of megabytes.
struct OfficeLimits {
    std::uint64_t unpack_allowance = k_unpack_allowance;
    std::uint64_t part_unpack_cap = k_part_unpack_cap;
    std::uint64_t text_budget = k_office_text_budget;
};

struct OfficeText {
    std::string format;  // "docx", "xlsx" or "pptx": what the archive holds, not its name
    std::string text;
};

// The text of the Office document in `bytes`; `office_extension` says whether its name ends in
// .docx, .xlsx or .pptx, which only chooses the message for an archive of none of the three.
// Fails with k_office_damaged, k_office_too_large or k_binary_file.
Result<OfficeText> read_office_text(std::string_view bytes, bool office_extension, const OfficeLimits& limits = {});

// An entry taken as a numbered part (xl/worksheets/sheet12.xml is 12).
struct NumberedPart {
    std::uint32_t number = 0;
    std::string name;
};
// The entries `folder` + `stem` + a decimal number + ".xml" (one leading "+" allowed), sorted by
// number, then by name.
std::vector<NumberedPart> list_numbered_parts(const std::vector<std::string>& names, std::string_view folder,
                                              std::string_view stem);

}  // namespace brind::docs
