#include "llm/tool_args.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/json.hpp"
#include "platform/text.hpp"

namespace brind::llm {

namespace bj = brind::json;

namespace {

// A member that is a non-negative whole number; 0 otherwise.
std::uint64_t count_of(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        const auto value = it->get<std::int64_t>();
        return value < 0 ? 0 : static_cast<std::uint64_t>(value);
    }
    return 0;
}

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

nlohmann::json parse_tool_arguments(std::string_view arguments) {
    const std::string_view trimmed = text::trim(arguments);
    if (trimmed.empty()) return nlohmann::json::object();
    auto parsed = bj::parse_strict(trimmed);
    if (parsed) return std::move(*parsed);
    nlohmann::json note = nlohmann::json::object();
    note[std::string(k_arguments_not_json)] = parsed.error().message() + "; the arguments were " +
                                               std::to_string(text::char_count(trimmed)) + " characters";
    return note;
}

TokenUsage parse_token_usage(const nlohmann::json& usage) {
    if (!usage.is_object()) return {};
    const std::uint64_t prompt = std::max(count_of(usage, "prompt_tokens"), count_of(usage, "input_tokens"));
    const std::uint64_t output = std::max(count_of(usage, "completion_tokens"), count_of(usage, "output_tokens"));
    std::uint64_t details_cached = 0;
    if (auto details = usage.find("prompt_tokens_details"); details != usage.end() && details->is_object())
        details_cached = count_of(*details, "cached_tokens");
    const std::uint64_t hits = std::max(details_cached, count_of(usage, "prompt_cache_hit_tokens"));
    const std::uint64_t reads = count_of(usage, "cache_read_input_tokens");
    const std::uint64_t writes = count_of(usage, "cache_creation_input_tokens");
    return TokenUsage{
        .input = hits > prompt ? 0 : prompt - hits,
        .output = output,
        .cached = saturating_add(saturating_add(hits, reads), writes),
    };
}

}  // namespace brind::llm
