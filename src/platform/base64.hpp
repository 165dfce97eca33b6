#pragma once
// Base64 (RFC 4648) in the forms the program meets: padded standard text for data URLs,
// HTTP Basic credentials and pictures, unpadded URL-safe text for PKCE, a strict reader for
// signed keys and a forgiving one for what servers send.

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace brind::base64 {

// Standard alphabet, "=" padded.
std::string encode(std::string_view bytes);
// URL-safe alphabet ("-", "_"), no padding.
std::string encode_url(std::string_view bytes);

// Standard alphabet with padding, nothing else allowed (no white space); "not base64" otherwise.
Result<std::string> decode_strict(std::string_view text);
// Standard alphabet; characters outside it are skipped and the first "=" ends the data.
std::string decode_lenient(std::string_view text);
// URL-safe alphabet without padding, strictly: a character outside the alphabet, a length
// that leaves a lone character, or non-zero bits left over in the last character refuse it.
Result<std::string> decode_url_strict(std::string_view text);

}  // namespace brind::base64
