#include "tools/call/shrink_json.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace brind::tools {
namespace {

bool is_protected(std::string_view key) {
    return std::ranges::find(k_shrink_protected_keys, key) != std::end(k_shrink_protected_keys);
}

// Byte offsets of the starts of every character, with the text's size at the end, so that
// character positions turn into byte positions without walking again.
std::vector<std::size_t> char_starts(std::string_view s) {
    std::vector<std::size_t> starts;
    starts.reserve(s.size() + 1);
    for (std::size_t at = 0; at < s.size(); at += text::decode_char(s, at).len) starts.push_back(at);
    starts.push_back(s.size());
    return starts;
}

}  // namespace

std::string shrink_text(std::string_view s, std::size_t limit) {
    const std::vector<std::size_t> starts = char_starts(s);
    const std::size_t total = starts.size() - 1;
    if (total <= limit) return std::string(s);

    const std::size_t head_budget = limit / 4;
    const std::size_t tail_budget = limit - head_budget;

    // The head ends after its last line feed when what comes before that line feed is at
    // least an eighth of the limit; a line feed is one byte and one character.
    std::size_t head_chars = head_budget;
    std::string_view head = s.substr(0, starts[head_chars]);
    if (auto nl = head.rfind('\n'); nl != std::string_view::npos) {
        const std::size_t before = static_cast<std::size_t>(
            std::lower_bound(starts.begin(), starts.end(), nl) - starts.begin());
        if (before >= limit / 8) {
            head_chars = before + 1;
            head = s.substr(0, starts[head_chars]);
        }
    }

    // The tail starts after its first line feed when what follows it is at least half the
    // tail's budget.
    std::size_t tail_from = total - tail_budget;  // first character of the tail
    std::string_view tail = s.substr(starts[tail_from]);
    if (auto nl = tail.find('\n'); nl != std::string_view::npos) {
        const std::size_t nl_char = static_cast<std::size_t>(
            std::lower_bound(starts.begin(), starts.end(), starts[tail_from] + nl) - starts.begin());
        const std::size_t after = total - nl_char - 1;
        if (after >= tail_budget / 2) {
            tail_from = nl_char + 1;
            tail = s.substr(starts[tail_from]);
        }
    }

    const std::size_t left_out = total - head_chars - (total - tail_from);
    while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.remove_suffix(1);

    std::string out(head);
    out += "\n... (";
    out += std::to_string(left_out);
    out += " characters cut here) ...\n";
    out += tail;
    return out;
}

nlohmann::json shrink_json(const nlohmann::json& value, std::size_t limit) {
    switch (value.type()) {
        case nlohmann::json::value_t::string:
            return shrink_text(value.get_ref<const std::string&>(), limit);
        case nlohmann::json::value_t::array: {
            nlohmann::json out = nlohmann::json::array();
            for (const auto& element : value) out.push_back(shrink_json(element, limit));
            return out;
        }
        case nlohmann::json::value_t::object: {
            nlohmann::json out = nlohmann::json::object();
            for (const auto& [key, member] : value.items())
                out[key] = is_protected(key) ? member : shrink_json(member, limit);
            return out;
        }
        default:
            return value;
    }
}

std::size_t longest_shrinkable_string(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::string:
            return text::char_count(value.get_ref<const std::string&>());
        case nlohmann::json::value_t::array: {
            std::size_t longest = 0;
            for (const auto& element : value) longest = std::max(longest, longest_shrinkable_string(element));
            return longest;
        }
        case nlohmann::json::value_t::object: {
            std::size_t longest = 0;
            for (const auto& [key, member] : value.items())
                if (!is_protected(key)) longest = std::max(longest, longest_shrinkable_string(member));
            return longest;
        }
        default:
            return 0;
    }
}

}  // namespace brind::tools
