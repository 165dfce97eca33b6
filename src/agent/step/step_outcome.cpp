#include "agent/step/step_outcome.hpp"

#include <array>
#include <utility>

#include "platform/text.hpp"

namespace brind::agent {

namespace {

// Phrases with which a reply hands the turn back to the user: no nudge then.
constexpr std::array<std::string_view, 25> k_waiting_phrases = {
    "let me know",   "i'll wait",  "i will wait", "i need you",  "i need your",   "i'll leave",  "i will leave",
    "if you want",   "if you'd like", "if you would like", "if you like", "would you like", "want me to",
    "shall i",       "should i",   "just say",    "say go",      "say \"",        "say **",      "say `",
    "or say",        "tell me",    "kung gusto mo", "sabihin mo", "sabihan mo",
};

// Phrases that announce a step the reply should have carried out.
constexpr std::array<std::string_view, 30> k_intent_phrases = {
    "let me ",       "i'll ",        "i will ",      "i need to ",   "i need the ",  "i need two ",
    "i need a few ", "i still need", "i'm going to ", "i am going to ", "now i ",     "next, i ",
    "next i ",       "first, i ",    "kailangan ko", "titingnan ko", "susuriin ko",  "gagawin ko",
    "aayusin ko",    "babasahin ko", "hahanapin ko", "ichecheck ko", "i-check ko",   "sisimulan ko",
    "tatapusin ko",  "aalamin ko",   "kukunin ko",   "uunahin ko",   "susunod kong", "susunod ay",
};

// The summary of a turn whose final text is empty.
constexpr std::string_view k_finished = "Finished.";

llm::ChatMessage plain(std::string role, std::string content) {
    llm::ChatMessage m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
}

// The last 400 characters of a text's last paragraph, lower-cased.
std::string last_paragraph_tail(std::string_view text) {
    std::string_view paragraph = text;
    for (std::string_view piece : text::split(text, "\n\n"))
        if (!text::trim(piece).empty()) paragraph = piece;
    const std::size_t chars = text::char_count(paragraph);
    if (chars > 400) {
        const std::string_view head = text::take_chars(paragraph, chars - 400);
        paragraph.remove_prefix(head.size());
    }
    return text::unicode_lower(paragraph);
}

// Whether the reply described a next step it did not take.
bool narrated_without_acting(std::string_view trimmed) {
    if (trimmed.ends_with("?") || trimmed.ends_with("\xEF\xBC\x9F")) return false;  // it asked the user
    const std::string tail = last_paragraph_tail(trimmed);
    if (text::contains_any(tail, k_waiting_phrases)) return false;
    if (text::trim_end(tail).ends_with(":")) return true;
    return text::contains_any(tail, k_intent_phrases);
}

// Whether the last step asked the user for full power: that tool's answer tells the model to
// end the turn by saying it will carry on once the user agrees, which is exactly the wording
// the nudge would otherwise take for an untaken step.
bool handed_back_for_full_power(std::span<const llm::ChatMessage> history) {
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        if (!it->tool_calls || !it->tool_calls->is_array()) continue;
        for (const auto& call : *it->tool_calls)
            if (call.is_object() && call.contains("function") && call["function"].is_object() &&
                call["function"].value("name", "") == "request_full_power")
                return true;
        return false;
    }
    return false;
}

// The closing summary of a run stopped at its step limit.
std::string step_limit_summary(std::string_view reply_text, std::uint32_t step_limit) {
    std::string summary = normalize_done_summary(reply_text);
    if (summary == k_finished) return "Stopped after " + std::to_string(step_limit) + " steps without a final summary.";
    return summary;
}

std::string step_limit_notice(std::uint32_t step_limit) {
    return "Stopped at the " + std::to_string(step_limit) +
           "-step limit. Raise \"Max steps per run\" in Settings to let a run go further, or send a follow-up "
           "message to continue.";
}

}  // namespace

llm::ChatMessage build_tool_call_message(const llm::ModelReply& reply, std::span<const llm::ToolCall> calls) {
    llm::ChatMessage m;
    m.role = "assistant";
    m.content = reply.text;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& call : calls) {
        list.push_back({{"id", call.id},
                        {"type", "function"},
                        {"function", {{"name", call.name}, {"arguments", call.arguments.dump()}}}});
    }
    m.tool_calls = std::move(list);
    m.provider_state = reply.provider_state;
    return m;
}

bool continue_after_cutoff(const StepContext& context, std::vector<llm::ChatMessage>& history, std::string_view text,
                           std::uint32_t& counter) {
    if (counter >= k_max_automatic_in_a_row) {
        if (context.depth == 0) context.notice(std::string(k_cutoff_stop_notice));
        return false;
    }
    ++counter;
    if (context.depth == 0) context.notice(std::string(k_cutoff_notice));
    history.push_back(plain("assistant", std::string(text)));
    history.push_back(plain("user", std::string(k_cutoff_continue)));
    return true;
}

bool nudge_after_empty_turn(const StepContext& context, std::vector<llm::ChatMessage>& history,
                            const llm::ModelReply& reply, std::uint32_t& counter) {
    if (!context.tools.is_array() || context.tools.empty() || counter >= k_max_automatic_in_a_row) return false;
    const std::string_view trimmed = text::trim(reply.text);
    if (!trimmed.empty() && !narrated_without_acting(trimmed)) return false;
    if (!trimmed.empty() && handed_back_for_full_power(history)) return false;
    ++counter;

    enum class Nudge { narrated, overthought, empty } nudge = Nudge::empty;
    if (!trimmed.empty())
        nudge = Nudge::narrated;
    else if (reply.incomplete || reply.finish_reason == "length" ||
             reply.reasoning.size() > k_overthought_reasoning_bytes)
        nudge = Nudge::overthought;

    if (context.depth == 0)
        context.notice(std::string(nudge == Nudge::overthought ? k_overthought_notice : k_paused_notice));
    if (!trimmed.empty()) history.push_back(plain("assistant", reply.text));
    // The following calls should think less.
    if (nudge == Nudge::overthought && context.run_client) context.run_client->cap_run_effort();

    const std::string_view text = nudge == Nudge::narrated     ? k_narrated_step_nudge
                                  : nudge == Nudge::overthought ? k_overthought_nudge
                                                                : k_empty_turn_nudge;
    history.push_back(plain("user", std::string(text)));
    return true;
}

std::string normalize_done_summary(std::string_view text) {
    const std::string_view t = text::trim(text);
    return std::string(t.empty() ? k_finished : t);
}

llm::ProviderResult<RunResult> summarize_at_step_limit(std::vector<llm::ChatMessage> history, RunResult record,
                                                       const StepContext& context, std::string_view instruction) {
    std::string content(instruction);
    content += '\n';
    content += text::trim(context.language_note);
    history.push_back(plain("user", std::move(content)));

    const llm::ModelReply reply =
        TRY(call_model_with_fallback(context.model_call_context(), nlohmann::json(nullptr), history));
    record.summary = step_limit_summary(reply.text, context.step_limit);
    if (context.depth == 0) context.notice(step_limit_notice(context.step_limit));
    return record;
}

}  // namespace brind::agent
