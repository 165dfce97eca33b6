#pragma once
// The ask_user tool: the model stops and puts up to three questions to the user. Questions
// already asked in this run are answered from the run's own log; each call that reaches the
// user spends one unit of the run's question budget, waits (without a time limit) for the
// page's answer or the run's stop, saves the answers the user asked to remember, and gives
// the model the answers as a compact JSON text.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/run/answers.hpp"
#include "agent/step/question_records.hpp"
#include "llm/provider_errors.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::agent {

struct StepContext;

struct AskServices {
    // Saves one remembered answer as a memory note, in the project's memory when a working
    // folder is given, else the personal one; false when the store refused it. Empty: nothing
    // is saved, and the notice counts the notes that were wanted.
    std::function<bool(const std::string& note, const std::optional<std::filesystem::path>& working_folder)>
        save_memory_note;
};

// The ask arm of the executor: the outcome for the model, or "cancelled" when the run is
// stopped while the question waits.
llm::ProviderResult<tools::ToolOutcome> run_ask_arm(const StepContext& context, const nlohmann::json& arguments,
                                                    const AskServices& services);

// The outcome for a set of questions and the user's answer; never fails.
tools::ToolOutcome build_ask_result(std::span<const AskQuestion> questions, const AskAnswer& answer);

// The key under which a question counts as asked before.
std::string normalize_question_text(std::string_view text);

// Saves the remembered answers: the notes saved and the notes wanted.
std::pair<std::size_t, std::size_t> remember_answers(std::span<const AskQuestion> questions,
                                                     std::span<const AskReply> replies,
                                                     const std::optional<std::filesystem::path>& working_folder,
                                                     const AskServices& services);

}  // namespace brind::agent
