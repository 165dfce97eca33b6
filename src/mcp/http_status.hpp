#pragma once
// Status lines as people read them. HTTP/2 carries no reason phrase, so the standard phrase of
// each code comes from this table, not from the wire.

#include <string>
#include <string_view>

namespace brind::mcp {

inline constexpr std::string_view k_unknown_status = "<unknown status code>";

// "400 Bad Request"; "599 <unknown status code>" for a code without a registered phrase.
std::string status_with_reason(long status);

}  // namespace brind::mcp
