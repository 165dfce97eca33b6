#pragma once
// Long texts travel to the model in pages of 30,000 characters, and file times as UTC stamps.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brind::docs {

inline constexpr std::size_t k_text_page_chars = 30'000;

struct TextPage {
    std::string text;
    std::size_t more = 0;  // characters after this page
};

// The characters from number `offset` (in Unicode scalar values, from 0), at most 30,000 of
// them, and how many follow; an offset past the end gives an empty page and 0.
TextPage paginate_text(std::string_view text, std::size_t offset);

// "YYYY-MM-DDTHH:MM:SSZ" for whole seconds since 1970-01-01 UTC (proleptic Gregorian); nothing
// for a time before 1970.
std::optional<std::string> format_utc_timestamp(std::int64_t seconds);

}  // namespace brind::docs
