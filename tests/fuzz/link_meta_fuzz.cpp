// Random pages through the link preview's meta lookup and title step. The first byte picks
// the key; the rest is the page, turned into text as the preview does. Every value that comes
// out must be valid UTF-8 and not empty.

#include "chrome/link_preview.hpp"
#include "platform/text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

void check(std::string_view what, const std::optional<std::string>& value) {
    if (!value) return;
    if (value->empty() || !brind::text::is_valid_utf8(*value)) {
        std::fprintf(stderr, "%.*s gave an empty or invalid value\n", static_cast<int>(what.size()), what.data());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr std::string_view k_keys[] = {"og:title", "twitter:title", "og:image", "twitter:image"};
    const std::string_view key = k_keys[data[0] % 4];
    const std::string page = brind::text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    check(key, brind::chrome::meta_content(page, key));
    check("title", brind::chrome::title_element_text(page));
    return 0;
}
