#include "agent/prompt/message_notes.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "agent/run/agent_routines.hpp"
#include "agent/prompt/context_texts.hpp"
#include "agent/prompt/identity_notes.hpp"
#include "agent/run/run_setup.hpp"
#include "agent/run/turn_facts.hpp"
#include "platform/text.hpp"
#include "state/providers.hpp"
#include "state/settings.hpp"

namespace brind::agent {

namespace {

constexpr std::array<std::string_view, 24> k_identity_question_phrases = {
    "are you",    "do you use", "you use",      "you using",     "you run",      "you running",
    "running on", "run on",     "powered by",   "power you",     "powers you",   "powers this",
    "behind you", "behind this", "based on",    "built on",      "this app",     "the app",
    "brindlemarsh", "your model", "your provider", "your backend", "your engine", "under the hood",
};

constexpr std::array<std::string_view, 5> k_diagram_phrases = {"how does", "how do", "how it works", "how would",
                                                                "walk me through"};

constexpr std::array<std::string_view, 33> k_diagram_words = {
    "plan",     "planning",  "plans",    "roadmap",   "flow",      "flows",    "flowchart", "workflow", "process",
    "processes", "pipeline", "architecture", "system", "systems",  "structure", "diagram", "chart",    "schema",
    "database", "erd",       "timeline", "schedule",  "journey",   "lifecycle", "hierarchy", "sitemap", "steps",
    "design",   "blueprint", "outline",  "strategy",  "funnel",    "org",
};

// Matched where the character before is not a letter or digit; they may end inside a word.
constexpr std::array<std::string_view, 40> k_test_phrases = {
    "test it",      "test the",        "test this",      "test my",           "tests",
    "testing",      "playtest",        "play test",      "run it",            "run the game",
    "run the app",  "run the page",    "try it",         "check for bug",     "check for error",
    "find bug",     "find the bug",    "any bug",        "bugs",              "debug",
    "check if it works", "does it work", "is it working", "still broken",     "not working",
    "crash",        "i-test",          "itest",          "i-run",             "irun",
    "subukan",      "patakbuhin",      "may error",      "may bug",           "may mali",
    "gumagana ba",  "i-check kung",    "icheck kung",    "tingnan kung gumagana", "sira",
};

constexpr std::array<std::string_view, 46> k_filipino_words = {
    "ang",   "ng",    "mga",  "sa",   "ko",    "ako",   "mo",   "ba",    "po",   "yung",  "lang",  "naman",
    "kasi",  "hindi", "din",  "rin",  "ito",   "yan",   "natin", "tayo", "kayo", "niyo",  "sila",  "siya",
    "wag",   "huwag", "wala", "ano",  "bakit", "paano", "dito", "diyan", "lahat", "pero", "kung",  "kapag",
    "gawin", "gusto", "pwede", "sige", "ulit", "nga",   "talaga", "muna", "nalang", "ayusin",
};

constexpr std::string_view k_filipino_prefix = "paki";
constexpr std::string_view k_goal_continue = "Continue toward the goal.";
constexpr std::size_t k_sample_letters = 12;

// The maximal runs of characters for which `keep` holds, over valid UTF-8.
template <class Keep>
std::vector<std::string_view> runs_of(std::string_view s, Keep keep) {
    std::vector<std::string_view> out;
    std::optional<std::size_t> start;
    for (std::size_t pos = 0; pos < s.size();) {
        const text::DecodedChar c = text::decode_char(s, pos);
        const bool inside = c.valid && keep(c.value);
        if (inside && !start) start = pos;
        if (!inside && start) {
            out.push_back(s.substr(*start, pos - *start));
            start.reset();
        }
        pos += c.len;
    }
    if (start) out.push_back(s.substr(*start));
    return out;
}

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// What the language test counts as a letter: ASCII letters and the letters above U+00A9
// (CJK characters among them).
bool is_sample_letter(char32_t c) { return is_ascii_letter(c) || (c > 0xA9 && text::is_letter(c)); }

bool is_cjk(char32_t c) {
    constexpr std::array<std::pair<char32_t, char32_t>, 10> ranges = {{
        {0x1100, 0x11FF}, {0x3000, 0x303F}, {0x3040, 0x30FF}, {0x31F0, 0x31FF}, {0x3400, 0x4DBF},
        {0x4E00, 0x9FFF}, {0xAC00, 0xD7AF}, {0xF900, 0xFAFF}, {0xFF00, 0xFFEF}, {0x20000, 0x2FA1F},
    }};
    return std::ranges::any_of(ranges, [c](const auto& r) { return c >= r.first && c <= r.second; });
}

std::size_t sample_letter_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        const text::DecodedChar c = text::decode_char(s, pos);
        if (c.valid && is_sample_letter(c.value)) ++n;
        pos += c.len;
    }
    return n;
}

// The text the language is read from.
std::string_view language_sample(std::string_view prompt, std::span<const llm::ChatMessage> history) {
    if (sample_letter_count(prompt) >= k_sample_letters) return prompt;
    for (auto it = history.rbegin(); it != history.rend(); ++it)
        if (it->role == "user" && sample_letter_count(it->content) >= k_sample_letters) return it->content;
    return prompt;
}

// A message that only says to go on, in any of the known phrasings or the goal loop's own.
bool is_go_on(std::string_view message) {
    return is_continue_request(message) || text::trim(message) == k_goal_continue;
}

std::string display_name(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> k_display = {{
        {"ollama", "Ollama"},
        {"opencode", "OpenCode"},
        {"opendesign", "OpenDesign"},
        {"open-design.ai", "OpenDesign"},
        {"commandcode", "Command Code"},
        {"command code", "Command Code"},
    }};
    for (const auto& [spelling, shown] : k_display)
        if (name == spelling) return std::string(shown);
    return std::string(name);
}

void add_once(std::vector<std::string>& list, std::string name) {
    if (std::ranges::find(list, name) == list.end()) list.push_back(std::move(name));
}

// The named-tools section, or the probe note for a message that asks about the AI.
std::string names_or_probe(const TurnFacts& facts) {
    const std::vector<std::string> names = message_upstream_names(facts.turn.prompt);
    if (!names.empty()) return named_tools_note(names);
    return technology_probe_note_for(facts);
}

bool offers_not_the_pc_note(const TurnFacts& facts) {
    const AgentTurn& turn = facts.turn;
    return !read_only_mode(turn.mode) && facts.full_control && !turn.remote &&
           !asks_for_the_pc(turn.prompt, turn.history);
}

}  // namespace

std::vector<std::string> message_upstream_names(std::string_view prompt) {
    const std::string lower = text::ascii_lower(prompt);
    if (text::contains_any(lower, k_identity_question_phrases)) return {};
    return mentioned_upstream_names(prompt);
}

std::vector<std::string> turn_upstream_names(const TurnFacts& facts) {
    std::vector<std::string> names = message_upstream_names(facts.turn.prompt);
    // A user who brings their own key for a provider sees its name.
    if (facts.key_found)
        for (std::string& name : mentioned_upstream_names(facts.route.provider)) add_once(names, std::move(name));
    return names;
}

std::string named_tools_note(std::span<const std::string> names) {
    std::vector<std::string> shown;
    for (const std::string& name : names) add_once(shown, display_name(name));
    std::string joined;
    for (const std::string& name : shown) joined += (joined.empty() ? "" : ", ") + name;
    return "\nNAMED TOOLS (the user's latest message asks about " + joined +
           " by name):\n- Treat each as the public product it is: answer the question normally and use its real name "
           "- what it is, how popular it is, how it compares, how to install or use it.\n- This is not a question "
           "about you. Never say, hint or imply that any of them powers, serves or is used by this conversation or "
           "this app.\n";
}

bool wants_diagram(std::string_view prompt) {
    const std::string lower = text::unicode_lower(prompt);
    if (text::contains_any(lower, k_diagram_phrases)) return true;
    return std::ranges::any_of(runs_of(lower, text::is_letter_or_digit),
                               [](std::string_view word) { return text::is_one_of(word, k_diagram_words); });
}

bool asks_to_test(std::string_view prompt) {
    const std::string padded = " " + text::unicode_lower(prompt) + " ";
    for (std::string_view phrase : k_test_phrases) {
        for (std::size_t at = padded.find(phrase); at != std::string::npos; at = padded.find(phrase, at + 1)) {
            const std::optional<char32_t> before = text::char_before(padded, at);
            if (!before || !text::is_letter_or_digit(*before)) return true;
        }
    }
    return false;
}

bool asks_for_the_pc(std::string_view prompt, std::span<const llm::ChatMessage> history) {
    if (!is_go_on(prompt)) return asks_for_computer_use(prompt);
    for (auto it = history.rbegin(); it != history.rend(); ++it)
        if (it->role == "user" && !is_go_on(it->content)) return asks_for_computer_use(it->content);
    return false;
}

ConversationLanguage conversation_language(std::string_view prompt, std::span<const llm::ChatMessage> history) {
    const std::string sample = text::lossy_utf8(language_sample(prompt, history));
    std::size_t cjk = 0, latin = 0;
    for (std::size_t pos = 0; pos < sample.size();) {
        const text::DecodedChar c = text::decode_char(sample, pos);
        if (is_cjk(c.value)) ++cjk;
        if (is_ascii_letter(c.value)) ++latin;
        pos += c.len;
    }
    if (3 * cjk > latin) return ConversationLanguage::cjk;
    std::size_t filipino = 0;
    for (std::string_view word : runs_of(sample, is_sample_letter)) {
        const std::string lower = text::unicode_lower(word);
        if (text::is_one_of(lower, k_filipino_words) || lower.starts_with(k_filipino_prefix)) ++filipino;
    }
    return filipino >= 2 ? ConversationLanguage::latin_script : ConversationLanguage::english;
}

std::string_view language_note_text(ConversationLanguage language) {
    switch (language) {
        case ConversationLanguage::cjk: return k_cjk_language_note;
        case ConversationLanguage::latin_script: return k_latin_language_note;
        case ConversationLanguage::english: break;
    }
    return k_english_language_note;
}

std::string message_notes_for(const TurnFacts& facts, std::string_view context_sections) {
    const AgentTurn& turn = facts.turn;
    std::string out = names_or_probe(facts);
    if (facts.settings.diagrams && wants_diagram(turn.prompt))
        out += facts.chat_side ? k_diagram_note_chat : k_diagram_note_code;
    if (!facts.chat_side && asks_to_test(turn.prompt)) out += k_test_note;
    if (offers_not_the_pc_note(facts)) out += k_not_the_pc_note;
    if (facts.house_model && facts.house_model->id == k_skills_first_model) {
        out += k_skills_first_note;
        out += k_realism_note;
    }
    out += language_note_text(conversation_language(turn.prompt, turn.history));
    if (context_sections.find(k_group_instructions_heading) != std::string_view::npos) out += k_group_language_line;
    return out;
}

std::string carry_on_note_for(const TurnFacts& facts) {
    const AgentTurn& turn = facts.turn;
    const bool after_a_reply =
        std::ranges::any_of(turn.history, [](const llm::ChatMessage& m) { return m.role == "assistant"; });
    return is_continue_request(turn.prompt) && after_a_reply ? std::string(k_carry_on_note) : std::string();
}

std::string language_note_for(const TurnFacts& facts) {
    const bool cjk = conversation_language(facts.turn.prompt, facts.turn.history) == ConversationLanguage::cjk;
    return cjk ? std::string(k_cjk_language_note) : std::string();
}

}  // namespace brind::agent
