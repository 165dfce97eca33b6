#pragma once
// Page bytes to text as a browser picks the encoding: the Content-Type charset, else for HTML
// a charset declaration in the first 1,024 bytes, else UTF-8; a byte order mark overrides
// both. Labels are looked up in the Encoding Standard's label table; the decoders are ICU's
// converters, with malformed input as U+FFFD.

#include <optional>
#include <string>
#include <string_view>

namespace brind::search {

// The Encoding Standard's name of the encoding a label stands for ("latin1" gives
// "windows-1252"), after trimming ASCII white space and lower-casing; nothing when unknown.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// `bytes` in the encoding named (an Encoding Standard name), as UTF-8; never fails.
std::string decode_with_encoding(std::string_view bytes, std::string_view encoding);

// The page's text. `content_type` is the whole header value, empty when there is none.
std::string decode_page_bytes(std::string_view body, std::string_view content_type, bool html);

}  // namespace brind::search
