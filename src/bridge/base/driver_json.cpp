#include "bridge/base/driver_json.hpp"

#include "platform/json.hpp"

namespace brind::bridge {

std::optional<nlohmann::json> parse_driver_line(std::string_view line) {
    // Nearly every line is valid UTF-8: check before copying.
    auto parsed = text::is_valid_utf8(line) ? json::parse_strict(line) : json::parse_strict(text::lossy_utf8(line));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

const nlohmann::json* find_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto& members = object.get_ref<const nlohmann::json::object_t&>();
    const auto it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
}

const nlohmann::json* find_path(const nlohmann::json& root, std::string_view dotted) {
    const nlohmann::json* at = &root;
    while (!dotted.empty()) {
        const std::size_t dot = dotted.find('.');
        at = find_member(*at, dotted.substr(0, dot));
        if (!at) return nullptr;
        dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
    }
    return at;
}

const std::string* string_of(const nlohmann::json* value) {
    if (!value || !value->is_string()) return nullptr;
    return &value->get_ref<const std::string&>();
}

std::string string_or(const nlohmann::json* value, std::string_view fallback) {
    const std::string* text = string_of(value);
    return text ? *text : std::string(fallback);
}

std::optional<std::uint64_t> count_of(const nlohmann::json* value) {
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        const auto n = value->get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

std::uint64_t count_or(const nlohmann::json* value, std::uint64_t fallback) { return count_of(value).value_or(fallback); }

std::optional<bool> flag_of(const nlohmann::json* value) {
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

namespace {

// Whether the character around a phrase ends a word there: the text's edge, or anything but a
// letter or digit. A byte that does not decode counts as a boundary.
bool word_edge_before(std::string_view text, std::size_t pos) {
    if (pos == 0) return true;
    const auto c = text::char_before(text, pos);
    return !c || !text::is_letter_or_digit(*c);
}
bool word_edge_after(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return true;
    const auto c = text::char_at(text, pos);
    return !c || !text::is_letter_or_digit(*c);
}

}  // namespace

bool contains_word(std::string_view text, std::string_view phrase) {
    for (std::size_t at = text.find(phrase); at != std::string_view::npos; at = text.find(phrase, at + 1))
        if (word_edge_before(text, at) && word_edge_after(text, at + phrase.size())) return true;
    return false;
}

std::string summary_line(std::string_view text) {
    while (true) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        if (!line.empty()) return std::string(text::take_chars(line, k_summary_chars));
        if (end == std::string_view::npos) return {};
        text.remove_prefix(end + 1);
    }
}

}  // namespace brind::bridge
