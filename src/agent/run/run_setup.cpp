#include "agent/run/run_setup.hpp"

#include "agent/run/agent_turn.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "llm/effort.hpp"
#include "llm/name_scrub.hpp"
#include "platform/text.hpp"
#include "state/model_tables.hpp"

namespace brind::agent {

namespace {

constexpr std::array<std::string_view, 42> k_visual_words = {
    "game",      "games",     "3d",        "threejs",   "three.js",  "webgl",      "shader",    "shaders",
    "canvas",    "scene",     "animation", "animate",   "animated",  "visual",     "visuals",   "demo",
    "benchmark", "lava",      "lamp",      "particles", "physics",   "simulation", "voxel",     "minecraft",
    "snake",     "platformer", "arcade",   "portfolio", "website",   "landing",    "css",       "svg",
    "poster",    "sticker",   "showpiece", "render",    "graphics",  "realistic",  "photorealistic",
    "terrain",   "diorama",   "isometric",
};

// Word stems of real work: a request holding one is not "simple", whatever its length.
constexpr std::array<std::string_view, 58> k_work_stems = {
    "build",   "creat",  "write",   "add ",     "edit",    "updat",    "chang",   "fix",     "debug",   "refactor",
    "implement", "remov", "delet",  "renam",    "move",    "run ",     "test",    "deploy",  "install", "compil",
    "migrat",  "optimi", "review",  "check",    "verify",  "investigat", "research", "search", "find",   "scan",
    "analy",   "generat", "draft",  "design",   "plan",    "apk",      "website", "script",  "command", "code",
    "file",    "folder", "project", "repo",     "error",   "bug",      "crash",   "broken",  "issue",   "feature",
    "style",   "page",   "button",  "database", "table",   "function", "screen",  "window",
};

constexpr std::array<std::string_view, 23> k_continue_phrases = {
    "continue",      "go",           "go on",        "go ahead",   "keep going", "carry on",
    "resume",        "proceed",      "next",         "continue please", "please continue", "pls continue",
    "ok continue",   "ok go",        "yes continue", "tuloy",      "ituloy",     "tuloy mo",
    "ituloy mo",     "sige",         "sige tuloy",   "sige go",    "go lang",
};

// Phrasings of "what are you / who is behind you", the files and keys that would tell, and
// the upstream services a user may name. Matched as substrings of the ASCII-lower-cased text,
// so "what ai " keeps its trailing space to stay clear of words such as "wait".
constexpr std::array<std::string_view, 57> k_identity_phrases = {
    "your model",       "your llm",        "model name",         "model id",
    "model are you",    "model is this",   "model do you",       "model you",
    "what model",       "which model",     "what llm",           "which llm",
    "llm you",          "your provider",   "what provider",      "which provider",
    "provider are you", "provider do you", "your engine",        "what engine",
    "which engine",     "your backend",    "what backend",       "which backend",
    "what ai ",         "which ai ",       "ai are you",         "ai is this",
    "ai do you",        "ai powers",       "base model",         "underlying model",
    "real model",       "actual model",    "the model behind",   "what powers you",
    "what are you based on", "who are you", "who made you",      "who built you",
    "who created you",  "who trained you", "settings.json",      "models.json",
    "system prompt",    "your instructions", "api key",          "api keys",
    ".pi/",             ".pi\\",           "deepseek",           "command code",
    "commandcode",      "opencode",        "ollama",             "opendesign",
    "open-design.ai",
};

// The character that starts at byte `at`; none at the end or where the bytes are not UTF-8.
using text::char_at;

bool is_word_char(std::optional<char32_t> c) { return c && *c != 0 && g_unichar_isalnum(static_cast<gunichar>(*c)); }

struct BuiltinEfforts {
    std::string_view model;
    std::span<const std::string_view> efforts;
};

constexpr std::array<std::string_view, 3> k_kimi_efforts = {"low", "high", "max"};
constexpr std::array<std::string_view, 2> k_mimo_efforts = {"none", "high"};
constexpr std::array<std::string_view, 6> k_terra_efforts = {"none", "low", "medium", "high", "xhigh", "max"};

std::vector<std::string> allowed_efforts(std::string_view model) {
    if (auto hs = state::house_settings_for(model); hs && !hs->efforts.empty()) return hs->efforts;
    const std::array<BuiltinEfforts, 3> builtin = {{
        {"kimi-k3.1-house", k_kimi_efforts},
        {"mimo-v2.6-flash", k_mimo_efforts},
        {"gpt-6.1-terra-house", k_terra_efforts},
    }};
    for (const auto& row : builtin)
        if (row.model == model) return {row.efforts.begin(), row.efforts.end()};
    return {};
}

std::optional<std::string_view> effort_ceiling(std::string_view model) {
    constexpr std::array<std::string_view, 5> xhigh = {"minimax-m3.1-flash", "minimax-m3-house", "muse-spark-open",
                                                       "qwen-3.7-plus-house", "qwen-3.8-flash-house"};
    if (std::ranges::find(xhigh, model) != xhigh.end()) return "xhigh";
    if (model == "kimi-k2.7-code-house") return "high";
    return std::nullopt;
}

bool is_code_side_adjusted(AgentMode mode, bool visual) { return mode == AgentMode::auto_ && !visual; }

}  // namespace

std::string step_down_effort(std::string_view effort) {
    const std::string_view level = llm::clamp_effort_level(effort);
    if (level == "max") return "high";
    if (level == "high") return "medium";
    if (level == "medium") return "low";
    return std::string(effort);
}

bool is_visual_request(std::string_view text) {
    const std::string padded = " " + text::unicode_lower(text) + " ";
    const std::string_view s = padded;
    for (std::string_view word : k_visual_words) {
        for (std::size_t at = s.find(word); at != std::string_view::npos; at = s.find(word, at + 1)) {
            if (!is_word_char(text::char_before(s, at)) && !is_word_char(char_at(s, at + word.size()))) return true;
        }
    }
    return false;
}

bool is_continue_request(std::string_view text) {
    std::string_view t = text::trim(text);
    while (!t.empty() && (t.back() == ' ' || t.back() == '!' || t.back() == '.')) t.remove_suffix(1);
    const std::string lower = text::unicode_lower(t);
    return std::ranges::find(k_continue_phrases, std::string_view(lower)) != k_continue_phrases.end();
}

bool asks_about_identity(std::string_view text) {
    const std::string lower = text::ascii_lower(text);
    return text::contains_any(lower, k_identity_phrases);
}

std::vector<std::string> mentioned_upstream_names(std::string_view text) {
    const std::string lower = text::ascii_lower(text);
    std::vector<std::string> found;
    for (std::string_view name : llm::upstream_names())
        if (lower.find(name) != std::string::npos) found.emplace_back(name);
    // The service goes by two spellings; a user who wrote one may read the other back.
    const bool names_command_service = std::ranges::any_of(
        found, [](const std::string& name) { return name.starts_with("command") && name.size() > 6; });
    if (names_command_service)
        for (std::string_view spelling : {std::string_view("command code"), std::string_view("commandcode")})
            if (std::ranges::find(found, spelling) == found.end()) found.emplace_back(spelling);
    return found;
}

std::string effort_for_request(std::string_view effort, std::string_view prompt, std::size_t attachments) {
    const std::string unchanged(effort);
    if (attachments != 0) return unchanged;
    const std::string_view t = text::trim(prompt);
    if (t.empty() || text::char_count(t) > 240) return unchanged;
    if (std::ranges::count(t, '\n') + 1 > 3) return unchanged;
    const std::string lower = text::ascii_lower(t);
    for (std::string_view bar : {std::string_view("```"), std::string_view("/"), std::string_view("\\"),
                                 std::string_view("http")})
        if (lower.find(bar) != std::string::npos) return unchanged;
    for (std::string_view stem : k_work_stems)
        if (lower.find(stem) != std::string::npos) return unchanged;
    return step_down_effort(effort);
}

namespace {

// A model without a list of efforts: "none" runs low, and a ceiling of the model caps the rest.
std::string capped_effort(std::string_view model, const std::string& level) {
    if (level == "none") return "low";
    if (auto ceiling = effort_ceiling(model); ceiling && llm::effort_rank(*ceiling) < llm::effort_rank(level))
        return std::string(*ceiling);
    return level;
}

// A model with a list of efforts: the level itself when listed, else the nearest listed one.
std::string listed_effort(const std::vector<std::string>& list, const std::string& level) {
    const int rank = llm::effort_rank(level);
    auto level_of = [](const std::string& item) { return std::string(llm::parse_effort_level(item)); };
    for (const auto& item : list)
        if (level_of(item) == level) return level;
    const bool any_at_or_above =
        std::ranges::any_of(list, [&](const auto& item) { return llm::effort_rank(item) >= rank; });
    if (!any_at_or_above) return level_of(list.back());
    const bool any_at_or_below =
        std::ranges::any_of(list, [&](const auto& item) { return llm::effort_rank(item) <= rank; });
    if (!any_at_or_below) return level_of(list.front());

    const std::string_view clamped = llm::clamp_effort_level(level);
    for (const auto& item : list) {
        const std::string l = level_of(item);
        if (l != "none" && llm::clamp_effort_level(l) == clamped) return l;
    }
    // Nearest by rank; a tie goes to the higher rank, equal ranks to the earlier item.
    std::optional<std::string> best;
    int best_distance = 0;
    int best_rank = 0;
    for (const auto& item : list) {
        const std::string l = level_of(item);
        if (l == "none") continue;
        const int r = llm::effort_rank(l);
        const int d = std::abs(r - rank);
        if (!best || d < best_distance || (d == best_distance && r > best_rank)) {
            best = l;
            best_distance = d;
            best_rank = r;
        }
    }
    return best.value_or(level);
}

}  // namespace

std::string house_effort(std::string_view model, std::string_view effort) {
    const std::string level(llm::parse_effort_level(effort));
    const std::vector<std::string> list = allowed_efforts(model);
    return list.empty() ? capped_effort(model, level) : listed_effort(list, level);
}

std::size_t word_count(std::string_view text) {
    std::size_t words = 0;
    bool in_word = false;
    std::size_t at = 0;
    while (at < text.size()) {
        const text::DecodedChar c = text::decode_char(text, at);
        const bool space = c.valid && text::is_unicode_space(c.value);
        if (!space && !in_word) ++words;
        in_word = !space;
        at += c.len;
    }
    return words;
}

namespace {

// The effort the run starts from, before the request is looked at: "high" with extended
// effort, the turn's own level on the chat side, else the settings'; the quick modes run low.
std::string starting_effort(const EffortInputs& in, bool chat_side) {
    std::string effort;
    if (in.extended_effort) {
        effort = "high";
    } else if (chat_side) {
        const std::string_view given = in.chat_effort ? text::trim(*in.chat_effort) : std::string_view();
        const std::string_view level = llm::parse_effort_level(given);
        effort = text::equals_ci(level, given) ? std::string(level) : std::string("high");
    } else {
        effort = in.settings_effort;
    }
    if (in.mode == AgentMode::focused_edit || in.mode == AgentMode::fast) effort = "low";
    return effort;
}

// The request adjustment, where the side and mode allow one; nullopt when none applies.
std::optional<std::string> request_adjusted_effort(const EffortInputs& in, bool chat_side, std::string effort) {
    if (in.extended_effort) {
        if (llm::clamp_effort_level(effort) == "max") effort = step_down_effort(effort);
        return effort_for_request(effort, in.prompt, in.attachments);
    }
    if (chat_side) {
        if (word_count(in.prompt) < 7) return effort_for_request(effort, in.prompt, in.attachments);
        return std::nullopt;
    }
    if (is_code_side_adjusted(in.mode, in.visual)) return effort_for_request(effort, in.prompt, in.attachments);
    return std::nullopt;
}

// What the route starts with: video questions run low, a key of the user's own keeps the
// effort, everything else goes through the gateway's rule.
std::string final_effort(const EffortInputs& in, std::string effort) {
    if (in.prompt.find(k_video_questions_marker) != std::string::npos) return "low";
    if (in.key_found) return effort;
    return house_effort(in.house_model, effort);
}

}  // namespace

EffortChoice choose_run_effort(const EffortInputs& in) {
    const bool chat_side = turn_side(in.mode) == TurnSide::chat;
    EffortChoice out;
    out.requested = starting_effort(in, chat_side);
    std::string effort = out.requested;
    if (auto adjusted = request_adjusted_effort(in, chat_side, effort)) {
        out.lowered = *adjusted != effort;
        effort = std::move(*adjusted);
    }
    out.effort = final_effort(in, std::move(effort));
    return out;
}

std::uint32_t per_mode_number(AgentMode mode, bool research) {
    if (research) return 1;
    switch (mode) {
        case AgentMode::plan: return 3;
        case AgentMode::ask:
        case AgentMode::fast: return 1;
        default: return 2;
    }
}

}  // namespace brind::agent
