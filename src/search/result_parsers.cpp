#include "search/result_parsers.hpp"

#include "platform/base64.hpp"
#include "platform/text.hpp"
#include "search/html_entities.hpp"
#include "search/search_hosts.hpp"

#include <nlohmann/json.hpp>

namespace brind::search {
namespace {

constexpr std::size_t npos = std::string_view::npos;
// The DuckDuckGo windows: how far back an advert's class may stand, how far on a snippet.
constexpr std::size_t k_advert_window = 1500;
constexpr std::size_t k_snippet_window = 4000;

bool is_web_address(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

std::string trimmed_decoded(std::string_view href) { return decode_html_entities(text::trim(href)); }

nlohmann::json item(std::string title, std::string url, std::string snippet) {
    return nlohmann::json{{"title", std::move(title)}, {"url", std::move(url)}, {"snippet", std::move(snippet)}};
}

// Splits the part after the first "?" at every "&".
template <typename F>
void for_each_query_part(std::string_view link, F&& f) {
    const std::size_t q = link.find('?');
    if (q == npos) return;
    for (std::string_view part : text::split(link.substr(q + 1), "&"))
        if (!f(part)) return;
}

// The start of the last `needle` that lies wholly inside [from, to).
std::size_t rfind_in(std::string_view page, std::string_view needle, std::size_t from, std::size_t to) {
    if (to < from + needle.size()) return npos;
    const std::size_t at = page.substr(0, to).rfind(needle);
    return at != npos && at >= from ? at : npos;
}

// The last result container's class attribute between `from` and `to`: a class list whose first
// class is "result" itself. The title's own `class="result__title"` inside the container is
// passed over, or no advert would ever be seen in the engine's markup.
std::size_t rfind_result_class(std::string_view page, std::string_view marker, std::size_t from, std::size_t to) {
    for (std::size_t end = to;;) {
        const std::size_t at = rfind_in(page, marker, from, end);
        if (at == npos) return npos;
        const std::size_t after = at + marker.size();
        if (after >= page.size() || page[after] == '"' || page[after] == ' ') return at;
        end = at + marker.size() - 1;
    }
}

// The next character boundary at or after `pos`.
std::size_t ceil_char_boundary(std::string_view s, std::size_t pos) {
    while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
    return pos;
}

}  // namespace

std::optional<std::string> tag_attribute_value(std::string_view tag, std::string_view name) {
    const std::string needle = std::string(name) + "=";
    const std::size_t at = tag.find(needle);
    if (at == npos) return std::nullopt;
    const std::string_view rest = text::trim_start(tag.substr(at + needle.size()));
    if (rest.empty()) return std::nullopt;
    if (rest[0] == '"' || rest[0] == '\'') {
        const std::size_t close = rest.find(rest[0], 1);
        return std::string(rest.substr(1, close == npos ? npos : close - 1));
    }
    return std::string(rest.substr(0, rest.find(' ')));
}

std::optional<std::string> unwrap_bing_link(std::string_view link) {
    std::optional<std::string_view> param;
    for_each_query_part(link, [&](std::string_view part) {
        if (!part.starts_with("u=")) return true;
        param = part;
        return false;
    });
    if (!param || param->size() < 4 || param->substr(2, 2) != "a1") return std::nullopt;
    std::string_view value = param->substr(4);
    while (!value.empty() && value.back() == '=') value.remove_suffix(1);
    auto bytes = base64::decode_url_strict(value);
    if (!bytes || !text::is_valid_utf8(*bytes) || !is_web_address(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

std::string decode_percent_plus(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < value.size() && hex(value[i + 1]) >= 0 && hex(value[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(value[i + 1]) * 16 + hex(value[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return text::lossy_utf8(out);
}

std::optional<std::string> unwrap_duckduckgo_link(std::string_view link) {
    std::optional<std::string> found;
    for_each_query_part(link, [&](std::string_view part) {
        const std::size_t eq = part.find('=');
        if (eq == npos || part.substr(0, eq) != "uddg") return true;
        std::string target = decode_percent_plus(part.substr(eq + 1));
        if (!is_web_address(target)) return true;
        found = std::move(target);
        return false;
    });
    return found;
}

nlohmann::json parse_bing_results(std::string_view page, std::size_t limit) {
    nlohmann::json out = nlohmann::json::array();
    constexpr std::string_view k_marker = "class=\"b_algo\"";
    const std::string tracking = search_hosts().bing_tracking_domain + "/ck/";
    std::size_t at = page.find(k_marker);
    while (at != npos) {
        if (out.size() >= limit) break;
        const std::size_t start = at + k_marker.size();
        const std::size_t next = page.find(k_marker, start);
        std::string_view region = page.substr(start, next == npos ? npos : next - start);
        at = next;
        region = region.substr(0, region.find("<li class="));

        const std::size_t h = region.find("<h2");
        if (h == npos) continue;
        const std::size_t a = region.find("<a ", h);
        if (a == npos) continue;
        const std::size_t g = region.find('>', a);
        if (g == npos) continue;
        const std::size_t e = region.find("</a>", g + 1);
        if (e == npos) continue;
        std::string title = html_fragment_text(region.substr(g + 1, e - g - 1));
        const auto href = tag_attribute_value(region.substr(a, g - a + 1), "href");
        if (!href) continue;
        std::string link = trimmed_decoded(*href);
        std::string address;
        if (link.find(tracking) != std::string::npos) {
            auto real = unwrap_bing_link(link);
            if (!real) continue;
            address = std::move(*real);
        } else if (is_web_address(link)) {
            address = std::move(link);
        } else {
            continue;
        }
        std::string snippet;
        const std::size_t p = region.find("<p", e);
        const std::size_t q = p == npos ? npos : region.find('>', p);
        const std::size_t c = q == npos ? npos : region.find("</p>", q + 1);
        if (c != npos) snippet = html_fragment_text(region.substr(q + 1, c - q - 1));
        if (title.empty()) continue;
        out.push_back(item(std::move(title), std::move(address), std::move(snippet)));
    }
    return out;
}

nlohmann::json parse_duckduckgo_results(std::string_view page, std::size_t limit) {
    nlohmann::json out = nlohmann::json::array();
    if (limit == 0) return out;
    constexpr std::string_view k_result_class = "class=\"result";
    std::size_t cursor = 0;
    while (true) {
        const std::size_t r = page.find("result__a", cursor);
        if (r == npos) break;
        const std::size_t w = ceil_char_boundary(page, r > k_advert_window ? r - k_advert_window : 0);
        const std::size_t k = rfind_result_class(page, k_result_class, w, r);
        bool advert = false;
        if (k != npos) {
            std::size_t tag_end = page.find('>', k + 1);
            if (tag_end == npos || tag_end > r) tag_end = r;
            advert = page.substr(k, tag_end - k).find("result--ad") != npos;
        }
        if (advert) {
            cursor = r + 1;
        } else {
            std::size_t a = rfind_in(page, "<a", 0, r);
            if (a == npos) a = r;
            const std::size_t g = page.find('>', r);
            if (g == npos) break;
            const std::size_t e = page.find("</a>", g + 1);
            if (e == npos) break;
            std::string title = html_fragment_text(page.substr(g + 1, e - g - 1));
            std::string snippet;
            const std::size_t window_end = text::floor_char_boundary(page, std::min(page.size(), e + k_snippet_window));
            const std::string_view window = page.substr(e, window_end - e);
            const std::size_t s = window.find("result__snippet");
            const std::size_t t = s == npos ? npos : window.find('>', s);
            const std::size_t u = t == npos ? npos : window.find("</a>", t + 1);
            if (u != npos) snippet = html_fragment_text(window.substr(t + 1, u - t - 1));
            cursor = e + 4;
            if (auto href = tag_attribute_value(page.substr(a, g - a + 1), "href")) {
                std::string link = trimmed_decoded(*href);
                std::optional<std::string> address;
                if (is_web_address(link)) address = std::move(link);
                else address = unwrap_duckduckgo_link(link);
                if (address) out.push_back(item(std::move(title), std::move(*address), std::move(snippet)));
            }
        }
        if (out.size() >= limit) break;
    }
    return out;
}

}  // namespace brind::search
