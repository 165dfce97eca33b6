#include "agent/step/ask_arm.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "agent/run/agent_mode.hpp"
#include "agent/events/event_emitter.hpp"
#include "agent/step/model_step.hpp"
#include "agent/step/tool_executor.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace brind::agent {

namespace {

constexpr std::string_view k_no_question = "ask_user needs at least one question, with its text in `question`";
constexpr std::string_view k_no_questions_left =
    "you have already asked the user as many questions as this run allows; decide from the project, carry on, and "
    "state the assumption you made in your answer";
constexpr std::string_view k_repeat_note =
    "You already asked this in this run - these are the user's answers from then. Do not ask it again.";
constexpr std::string_view k_skipped_note = "The user skipped this one. Decide it yourself and say plainly what you assumed.";
constexpr std::string_view k_timed_out_note =
    "The user did not answer in time, so the recommended options were picked for them. Go ahead with them, and say in "
    "your summary which choices were made this way so the user can change them.";
constexpr std::string_view k_left_to_you_note =
    "The user left this decision to you. Do not ask again: make the call that seems best and state it plainly in "
    "your answer.";

bool is_answered(const AskReply& reply) { return !reply.skipped && !reply.values.empty(); }

std::string join_values(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& v : values) {
        if (!out.empty()) out += ", ";
        out += v;
    }
    return out;
}

// Model-written texts may hold broken UTF-8; writing them must never throw.
std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

AskReply skipped_reply() {
    AskReply r;
    r.skipped = true;
    return r;
}

// The run's working folder for questions and memory: the folder of its tool environment.
std::optional<std::filesystem::path> working_folder_of(const StepContext& ctx) {
    if (!ctx.tool_env || ctx.tool_env->workspace_root.empty()) return std::nullopt;
    return std::filesystem::path(ctx.tool_env->workspace_root);
}

// For each question, the reply it got when it was asked before in this run, or nothing.
std::vector<std::optional<AskReply>> previous_replies(QuestionLog* log, std::span<const AskQuestion> questions) {
    std::vector<std::optional<AskReply>> out(questions.size());
    if (!log) return out;
    std::vector<std::string> keys;
    keys.reserve(questions.size());
    for (const auto& q : questions) keys.push_back(normalize_question_text(q.question));
    std::lock_guard lock(log->mutex);
    for (std::size_t i = 0; i < questions.size(); ++i) {
        for (const auto& entry : log->entries) {
            if (entry.key != keys[i]) continue;
            if (entry.answer)
                out[i] = AskReply{{*entry.answer}, false, false};
            else
                out[i] = skipped_reply();
            break;
        }
    }
    return out;
}

// One unit of the budget, never below zero; false when none is left. Two calls racing for
// the last unit: exactly one wins the exchange.
bool take_question_unit(std::atomic<std::uint32_t>* budget) {
    if (!budget) return false;
    std::uint32_t left = budget->load();
    while (left > 0)
        if (budget->compare_exchange_weak(left, left - 1)) return true;
    return false;
}

tools::ToolOutcome already_answered(std::span<const AskQuestion> questions,
                                    const std::vector<std::optional<AskReply>>& previous) {
    AskAnswer earlier;
    for (const auto& p : previous) earlier.answers.push_back(*p);
    tools::ToolOutcome out = build_ask_result(questions, earlier);
    if (auto content = json::parse_strict(out.content); content && content->is_object()) {
        (*content)["note"] = k_repeat_note;
        out.content = compact(*content);
    }
    out.summary = "Already answered";
    return out;
}

// Puts the questions to the user and waits for the answer or the run's stop. No page to
// show them, or a channel closed without an answer, reads as an empty answer.
llm::ProviderResult<AskAnswer> put_to_user(const StepContext& ctx, std::vector<AskQuestion> to_ask,
                                           const std::optional<std::filesystem::path>& folder) {
    if (ctx.stopped()) return fail(std::string(http::k_cancelled));
    if (!ctx.events) return AskAnswer{};
    // Opened before the event, so an answer that comes at once finds its entry.
    auto pending = question_answers().open(ctx.session_id);
    emit_agent_event(*ctx.events,
                     AgentEvent{ctx.session_id, AgentEvent::Ask{pending.id(), std::move(to_ask),
                                                                std::string(agent_mode_name(ctx.mode)), ctx.origin,
                                                                folder ? "project" : "personal"}});
    auto answer = pending.wait(ctx.stop.get());
    // Whichever way the wait ended, `pending` has left the table by now.
    if (answer) return std::move(*answer);
    if (answer.error().message() == http::k_cancelled) return fail(std::string(http::k_cancelled));
    return AskAnswer{};
}

void log_questions(QuestionLog* log, std::span<const AskQuestion> asked, std::span<const AskReply> replies) {
    if (!log) return;
    std::lock_guard lock(log->mutex);
    for (std::size_t i = 0; i < asked.size(); ++i) {
        std::optional<std::string> answer;
        if (i < replies.size() && is_answered(replies[i])) answer = join_values(replies[i].values);
        log->entries.push_back({normalize_question_text(asked[i].question), std::move(answer)});
    }
}

// The replies for every question of the call, in its order: earlier ones kept, the others
// taken from the new replies in turn, skipped once those run out.
std::vector<AskReply> merge_replies(const std::vector<std::optional<AskReply>>& previous,
                                    std::span<const AskReply> fresh) {
    std::vector<AskReply> out;
    std::size_t next = 0;
    for (const auto& p : previous) {
        if (p)
            out.push_back(*p);
        else if (next < fresh.size())
            out.push_back(fresh[next++]);
        else
            out.push_back(skipped_reply());
    }
    return out;
}

}  // namespace

llm::ProviderResult<tools::ToolOutcome> run_ask_arm(const StepContext& ctx, const nlohmann::json& arguments,
                                                    const AskServices& services) {
    const std::optional<std::filesystem::path> folder = working_folder_of(ctx);
    std::vector<AskQuestion> questions;
    if (arguments.is_object()) {
        auto it = arguments.find("questions");
        if (it != arguments.end() && it->is_array()) questions = parse_ask_questions(*it, folder);
    }
    if (questions.empty()) return format_tool_error_text("ask failed", k_no_question);

    const auto previous = previous_replies(ctx.asked_questions.get(), questions);
    std::vector<AskQuestion> to_ask;
    for (std::size_t i = 0; i < questions.size(); ++i)
        if (!previous[i]) to_ask.push_back(questions[i]);
    if (to_ask.empty()) return already_answered(questions, previous);

    if (!take_question_unit(ctx.question_budget.get()))
        return format_tool_error_text("no questions left", k_no_questions_left);

    AskAnswer answer = TRY(put_to_user(ctx, to_ask, folder));

    const auto [saved, wanted] = remember_answers(to_ask, answer.answers, folder, services);
    if (saved < wanted && ctx.depth == 0)
        ctx.notice(std::to_string(wanted - saved) +
                   " of your answers could not be saved to memory (memory is full, or the answer looked private). "
                   "Remove old notes in Settings > Memory to make room.");

    log_questions(ctx.asked_questions.get(), to_ask, answer.answers);
    AskAnswer merged{merge_replies(previous, answer.answers), answer.cancelled, answer.timed_out};
    return build_ask_result(questions, merged);
}

tools::ToolOutcome build_ask_result(std::span<const AskQuestion> questions, const AskAnswer& answer) {
    nlohmann::json answers = nlohmann::json::array();
    bool any_answered = false;
    for (std::size_t i = 0; i < questions.size(); ++i) {
        const AskReply* reply = i < answer.answers.size() ? &answer.answers[i] : nullptr;
        if (reply && is_answered(*reply)) {
            any_answered = true;
            answers.push_back({{"question", questions[i].question}, {"answer", join_values(reply->values)}});
        } else {
            answers.push_back({{"question", questions[i].question}, {"skipped", true}, {"note", k_skipped_note}});
        }
    }
    // nlohmann::json keeps object keys in byte order, which is the order the model is given.
    nlohmann::json result = {{"ok", true}, {"answers", std::move(answers)}};
    if (answer.timed_out)
        result["note"] = k_timed_out_note;
    else if (!any_answered || answer.cancelled)
        result["note"] = k_left_to_you_note;

    tools::ToolOutcome out;
    out.summary = any_answered ? "Answered" : "No answer";
    out.content = compact(result);
    out.ok = true;
    return out;
}

std::string normalize_question_text(std::string_view text) {
    return text::collapse_white_space(text::unicode_lower(text));
}

std::pair<std::size_t, std::size_t> remember_answers(std::span<const AskQuestion> questions,
                                                     std::span<const AskReply> replies,
                                                     const std::optional<std::filesystem::path>& working_folder,
                                                     const AskServices& services) {
    const std::size_t n = std::min(questions.size(), replies.size());
    std::size_t saved = 0;
    std::size_t wanted = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!replies[i].remember || !is_answered(replies[i])) continue;
        ++wanted;
        if (!services.save_memory_note) continue;
        std::string_view subject = text::trim(questions[i].question);
        while (!subject.empty() && (subject.back() == '?' || subject.back() == '.' || subject.back() == '!'))
            subject.remove_suffix(1);
        const std::string note =
            "The user decided: " + std::string(subject) + " \u2192 " + join_values(replies[i].values);
        if (services.save_memory_note(note, working_folder)) ++saved;
    }
    return {saved, wanted};
}

}  // namespace brind::agent
