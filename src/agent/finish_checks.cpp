#include "agent/finish_checks.hpp"

#include "agent/disk_check.hpp"
#include "agent/film_checks.hpp"

namespace brind::agent {

// FIXME: the finish-check work replaces these placeholders.
llm::ChatMessage nudge_message(const StepContext&, std::string text, std::string_view) {
    llm::ChatMessage m;
    m.role = "user";
    m.content = std::move(text);
    return m;
}
std::optional<std::string> repeated_failure_warning(RepeatFailureState&, std::string_view, const nlohmann::json&,
                                                    bool) {
    return std::nullopt;
}
std::optional<std::string> left_out_steps_nudge(RunWorkRecord&) { return std::nullopt; }
std::optional<std::string> checklist_stall_nudge(RunWorkRecord&, std::chrono::steady_clock::time_point) {
    return std::nullopt;
}
CheckOutcome plan_not_done_check(RunWorkRecord&) { return {}; }
std::string done_summary(const nlohmann::json& arguments) {
    if (arguments.is_object() && arguments.contains("summary") && arguments["summary"].is_string())
        return arguments["summary"].get<std::string>();
    return "Finished.";
}
bool is_motion_video_request(std::string_view) { return false; }
CheckOutcome film_score_check(RunWorkRecord&) { return {}; }
CheckOutcome motion_kit_check(RunWorkRecord&, std::string_view) { return {}; }
CheckOutcome final_disk_check(const StepContext&, RunWorkRecord&, std::string_view) { return {}; }

}  // namespace brind::agent
