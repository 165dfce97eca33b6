#pragma once
// Digests of byte strings, written as text.

#include <string>
#include <string_view>

namespace brind::digest {

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace brind::digest
