#include "agent/ask_arm.hpp"

#include "agent/tool_executor.hpp"

namespace brind::agent {

// FIXME: the ask arm work replaces these placeholders.
llm::ProviderResult<tools::ToolOutcome> run_ask_arm(const StepContext&, const nlohmann::json&, const AskServices&) {
    return format_tool_error_text("ask failed", "ask_user is not available in this build");
}

tools::ToolOutcome build_ask_result(std::span<const AskQuestion>, const AskAnswer&) { return {}; }

std::string normalize_question_text(std::string_view text) { return std::string(text); }

std::pair<std::size_t, std::size_t> remember_answers(std::span<const AskQuestion>, std::span<const AskReply>,
                                                     const std::optional<std::filesystem::path>&,
                                                     const AskServices&) {
    return {0, 0};
}

}  // namespace brind::agent
