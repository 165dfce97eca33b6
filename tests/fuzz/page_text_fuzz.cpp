// Random page bodies and content types through the page decoder, the HTML reader with its
// metadata and both result page parsers. The first line of the input is the content type,
// the rest the body. Every text that comes out must be valid UTF-8, and the one-line texts
// (the page text, titles, metadata, result fields) must have no space at either end and no
// two spaces in a row.

#include "platform/text.hpp"
#include "search/page_decode.hpp"
#include "search/page_text.hpp"
#include "search/result_parsers.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace search = brind::search;
namespace text = brind::text;

namespace {

void check_utf8(std::string_view what, std::string_view s) {
    if (text::is_valid_utf8(s)) return;
    std::fprintf(stderr, "%.*s is not UTF-8\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

void check_line(std::string_view what, std::string_view s) {
    check_utf8(what, s);
    if (s.starts_with(' ') || s.ends_with(' ') || s.find("  ") != std::string_view::npos) {
        std::fprintf(stderr, "%.*s has stray spaces: <%.*s>\n", static_cast<int>(what.size()), what.data(),
                     static_cast<int>(s.size()), s.data());
        std::abort();
    }
}

void check_items(const nlohmann::json& items) {
    for (const auto& item : items)
        for (const char* key : {"title", "url", "snippet"}) {
            const std::string& v = item[key].get_ref<const std::string&>();
            if (std::string_view(key) == "url") check_utf8("url", v);
            else check_line(key, v);
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nl = input.find('\n');
    const std::string_view type = nl == std::string_view::npos ? std::string_view() : input.substr(0, nl);
    const std::string_view body = nl == std::string_view::npos ? input : input.substr(nl + 1);

    check_utf8("decoded plain text", search::decode_page_bytes(body, type, false));
    const std::string html = search::decode_page_bytes(body, type, true);
    check_utf8("decoded page", html);

    const search::PageText page = search::read_html(html);
    check_line("page text", page.text);
    if (page.title) check_line("title", *page.title);
    for (const auto& a : page.meta.authors) check_line("author", a);
    if (page.meta.date) check_line("date", *page.meta.date);
    if (page.meta.site) check_line("site", *page.meta.site);

    check_items(search::parse_bing_results(html, 10));
    check_items(search::parse_duckduckgo_results(html, 10));
    return 0;
}
