#include "pane/headless/page_check_rules.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <system_error>

namespace brind::pane {

namespace fs = std::filesystem;

namespace {

bool is_markup_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::size_t skip_markup_space(std::string_view s, std::size_t at) {
    while (at < s.size() && is_markup_space(s[at])) ++at;
    return at;
}

constexpr std::array<std::string_view, 9> k_not_local_prefixes = {
    "http:", "https:", "//", "data:", "mailto:", "tel:", "javascript:", "blob:", "about:",
};

constexpr std::array<std::string_view, 8> k_visible_elements = {
    "<canvas", "<img", "<svg", "<video", "<iframe", "<input", "<button", "<model-viewer",
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Every "%XX" as its byte; a "%" without two hex digits stays.
std::string percent_decoded(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size()) {
            const int hi = hex_digit(in[i + 1]), lo = hex_digit(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += in[i];
    }
    return out;
}

bool names_local_file(std::string_view value) {
    if (value.empty() || value.starts_with('#') || value.starts_with('?')) return false;
    if (value.find("${") != std::string_view::npos || value.find("{{") != std::string_view::npos) return false;
    const std::string lower = text::ascii_lower(value);
    return std::none_of(k_not_local_prefixes.begin(), k_not_local_prefixes.end(),
                        [&](std::string_view prefix) { return lower.starts_with(prefix); });
}

bool exists_under(const fs::path& folder, std::string_view target) {
    if (target.starts_with('/')) target.remove_prefix(1);
    std::string decoded = percent_decoded(target);
    // A decoded NUL would cut the name short; the target is then looked for as written.
    if (decoded.find('\0') != std::string::npos) decoded = std::string(target);
    std::error_code ec;
    return fs::exists(folder / decoded, ec);
}

// The source file of a console line's rest: after "source: " (up to a second one), its last
// segment, trimmed.
std::string console_source(std::string_view rest) {
    constexpr std::string_view marker = "source: ";
    const auto at = rest.find(marker);
    if (at == std::string_view::npos) return {};
    std::string_view source = rest.substr(at + marker.size());
    if (const auto again = source.find(marker); again != std::string_view::npos) source = source.substr(0, again);
    if (const auto slash = source.find_last_of("/\\"); slash != std::string_view::npos)
        source = source.substr(slash + 1);
    return std::string(text::trim(source));
}

// The entry of one console line, or nothing when it is no uncaught error of the page.
std::optional<std::string> console_entry(std::string_view line) {
    if (line.find("CONSOLE") == std::string_view::npos || line.find("extension://") != std::string_view::npos)
        return std::nullopt;
    const auto open = line.find("] \"");
    if (open == std::string_view::npos) return std::nullopt;
    const std::string_view rest = line.substr(open + 3);
    const std::string_view message = rest.substr(0, rest.find("\", source:"));
    if (!message.starts_with("Uncaught")) return std::nullopt;
    std::string entry(text::take_chars(message, k_page_error_chars));
    if (const std::string source = console_source(rest); !source.empty()) entry += " (" + source + ")";
    return entry;
}

// Where the body's content starts in a lower-cased document.
std::size_t body_start(std::string_view lower) {
    const auto body = lower.find("<body");
    if (body == std::string_view::npos) return 0;
    const auto close = lower.find('>', body);
    return close == std::string_view::npos ? body : close + 1;
}

}  // namespace

std::vector<std::string> linked_values(std::string_view html) {
    const std::string lower = text::ascii_lower(html);
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < lower.size()) {
        const bool at_start = i == 0 || is_markup_space(lower[i - 1]);
        const std::size_t name = !at_start                          ? 0
                                 : std::string_view(lower).substr(i).starts_with("src")  ? 3
                                 : std::string_view(lower).substr(i).starts_with("href") ? 4
                                                                                          : 0;
        if (name == 0) {
            ++i;
            continue;
        }
        std::size_t at = skip_markup_space(lower, i + name);
        if (at >= lower.size() || lower[at] != '=') {
            ++i;
            continue;
        }
        at = skip_markup_space(lower, at + 1);
        if (at >= lower.size() || (lower[at] != '"' && lower[at] != '\'')) {
            ++i;
            continue;
        }
        const auto end = lower.find(lower[at], at + 1);
        if (end == std::string::npos) break;
        out.emplace_back(html.substr(at + 1, end - at - 1));
        i = end + 1;
    }
    return out;
}

std::vector<std::string> missing_local_links(std::string_view html, const fs::path& page_folder) {
    std::vector<std::string> missing;
    for (const std::string& value : linked_values(html)) {
        if (!names_local_file(value)) continue;
        const std::string target = value.substr(0, value.find_first_of("?#"));
        if (target.empty() || target.ends_with('/')) continue;
        if (exists_under(page_folder, target)) continue;
        if (std::find(missing.begin(), missing.end(), target) == missing.end()) missing.push_back(target);
    }
    return missing;
}

std::vector<std::string> uncaught_console_errors(std::string_view log) {
    std::vector<std::string> out;
    for (std::string_view line : text::split(log, "\n")) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto entry = console_entry(line);
        if (!entry || std::find(out.begin(), out.end(), *entry) != out.end()) continue;
        out.push_back(std::move(*entry));
        if (out.size() == k_max_page_errors) break;
    }
    return out;
}

bool document_renders_blank(std::string_view document) {
    if (text::trim(document).empty()) return false;
    const std::string lower = text::ascii_lower(document);
    if (text::contains_any(lower, std::span<const std::string_view>(k_visible_elements))) return false;
    std::string shown;
    std::size_t at = body_start(lower);
    while (at < lower.size()) {
        const auto tag = lower.find('<', at);
        shown.append(lower, at, tag == std::string::npos ? std::string::npos : tag - at);
        if (tag == std::string::npos) break;
        const std::string_view from = std::string_view(lower).substr(tag);
        const std::string_view closing = from.starts_with("<script") ? "</script>"
                                         : from.starts_with("<style") ? "</style>"
                                                                      : ">";
        const auto close = lower.find(closing, tag + 1);
        if (close == std::string::npos) break;
        at = close + closing.size();
    }
    return text::trim(shown).empty();
}

}  // namespace brind::pane
