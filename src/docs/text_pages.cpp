#include "docs/text_pages.hpp"

#include "platform/text.hpp"

#include <cstdio>

namespace brind::docs {

TextPage paginate_text(std::string_view text, std::size_t offset) {
    std::size_t start = 0;
    for (std::size_t skipped = 0; skipped < offset && start < text.size(); ++skipped)
        start += text::decode_char(text, start).len;
    if (start >= text.size()) return {};
    const std::string_view rest = text.substr(start);
    const std::string_view page = text::take_chars(rest, k_text_page_chars);
    return {std::string(page), text::char_count(rest.substr(page.size()))};
}

std::optional<std::string> format_utc_timestamp(std::int64_t seconds) {
    if (seconds < 0) return std::nullopt;
    const std::int64_t days = seconds / 86'400, of_day = seconds % 86'400;
    // Days counted from 0000-03-01 in eras of 400 years, so leap days fall at the end of a year.
    const std::int64_t z = days + 719'468;
    const std::int64_t era = z / 146'097;
    const std::int64_t doe = z - era * 146'097;
    const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char out[48];
    std::snprintf(out, sizeof out, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", (long long)year, (long long)month,
                  (long long)day, (long long)(of_day / 3600), (long long)(of_day / 60 % 60), (long long)(of_day % 60));
    return std::string(out);
}

}  // namespace brind::docs
