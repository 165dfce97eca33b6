#include "llm/effort.hpp"

#include "llm/provider_ids.hpp"
#include "platform/text.hpp"
#include "state/providers.hpp"

#include <array>
#include <string>

namespace brind::llm {

namespace {

struct Level {
    std::string_view name;
    std::int8_t rank;
    std::string_view clamped;
};

constexpr std::array<Level, 8> k_levels{{
    {"none", -1, "low"},
    {"light", 0, "low"},
    {"low", 0, "low"},
    {"medium", 1, "medium"},
    {"high", 2, "high"},
    {"xhigh", 3, "high"},
    {"max", 4, "max"},
    {"ultra", 5, "max"},
}};

constexpr const Level& k_max_level = k_levels[6];

// The name rules live with the settings; this maps their answer onto the static table.
const Level& level_of(std::string_view effort) {
    std::string name = state::parse_effort_level(effort);
    for (const auto& l : k_levels)
        if (l.name == name) return l;
    return k_max_level;
}

struct OpenAiCaps {
    bool takes_none = false;
    bool takes_xhigh = false;
    bool minimal_for_none = false;
};

OpenAiCaps openai_caps(std::string_view model) {
    std::string id = text::ascii_lower(model);
    std::string_view name = id;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);

    OpenAiCaps caps;
    if (name.starts_with("gpt-")) {
        if (auto v = read_major_minor(name.substr(4))) {
            auto [major, minor] = *v;
            caps.takes_none = major >= 6 || (major == 5 && minor >= 1);
            caps.takes_xhigh = major >= 6 || (major == 5 && minor >= 2);
            caps.minimal_for_none = major >= 5;
        }
    }
    if (!caps.takes_xhigh) caps.takes_xhigh = id.find("codex-max") != std::string::npos;
    return caps;
}

}  // namespace

std::string_view parse_effort_level(std::string_view effort) { return level_of(effort).name; }

std::int8_t effort_rank(std::string_view effort) { return level_of(effort).rank; }

std::string_view clamp_effort_level(std::string_view effort) { return level_of(effort).clamped; }

std::string_view openai_effort_for_model(std::string_view model, std::string_view effort) {
    std::string_view level = parse_effort_level(effort);
    if (level == "low" || level == "light") return "low";
    if (level == "medium") return "medium";
    if (level == "high") return "high";
    OpenAiCaps caps = openai_caps(model);
    if (level == "none") {
        if (caps.takes_none) return "none";
        return caps.minimal_for_none ? "minimal" : "low";
    }
    return caps.takes_xhigh ? "xhigh" : "high";
}

std::string_view responses_effort(std::string_view model, std::string_view effort) {
    if (text::ascii_lower(text::trim(model)).starts_with("gpt"))
        return openai_effort_for_model(model, effort);
    std::string_view clamped = clamp_effort_level(effort);
    return clamped == "max" ? "high" : clamped;
}

std::string_view chat_completions_effort(std::string_view provider, std::string_view model,
                                         std::string_view effort) {
    if (text::equals_ci(provider, "openai")) return openai_effort_for_model(model, effort);
    if (text::equals_ci(provider, state::k_gateway_provider)) {
        std::string_view level = parse_effort_level(effort);
        if (level == "xhigh" && supports_xhigh_effort(model)) return "xhigh";
        if (level == "none") return "none";
    }
    return clamp_effort_level(effort);
}

}  // namespace brind::llm
