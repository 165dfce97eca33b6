#pragma once
// Values quoted in messages. An argument can be megabytes long; an error that names it shows
// only its beginning.

#include <cstddef>
#include <string>
#include <string_view>

namespace brind::text {

inline constexpr std::size_t k_echo_chars = 100;

// `s` cut to its first `max_chars` characters (Unicode scalar values) with "…" after them when
// it is longer; unchanged otherwise.
std::string clip_for_echo(std::string_view s, std::size_t max_chars = k_echo_chars);

}  // namespace brind::text
