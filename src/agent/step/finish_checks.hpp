#pragma once
// Models drift: they retry a failing call forever, drop an unfinished step from their
// checklist, let the checklist stand still, or declare themselves done with steps open. The
// tool phase answers with nudges: a short message telling the model plainly what is wrong,
// usually with a one-line notice to the user. Each repeating check has a small budget, after
// which it stops nudging and leaves a note in the final summary instead.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/step/run_work_record.hpp"
#include "llm/chat_message.hpp"

namespace brind::agent {

struct StepContext;

// What a finish check says: nothing, a nudge (the run goes on) or a note for the summary.
struct CheckOutcome {
    enum class Kind { nothing, nudge, note };
    Kind kind = Kind::nothing;
    std::string text;

    static CheckOutcome none() { return {}; }
    static CheckOutcome nudge(std::string text) { return {Kind::nudge, std::move(text)}; }
    static CheckOutcome note(std::string text) { return {Kind::note, std::move(text)}; }
    bool operator==(const CheckOutcome&) const = default;
};

// The streak of identical failing calls of one run.
struct RepeatFailureState {
    std::optional<std::string> last_key;
    std::uint32_t failure_count = 0;
    bool warned = false;
    bool plain_text_answer = false;  // the run finishes by answering in plain text, not with done
};

// The nudge as a user message; at depth 0 the notice goes to the page as well.
llm::ChatMessage nudge_message(const StepContext& context, std::string text, std::string_view notice);

std::optional<std::string> repeated_failure_warning(RepeatFailureState& state, std::string_view tool_name,
                                                    const nlohmann::json& arguments, bool ok);
// Empties the record's left-out steps.
std::optional<std::string> left_out_steps_nudge(RunWorkRecord& record);
// `now` on the run's steady clock (clock::clock().mono()).
std::optional<std::string> checklist_stall_nudge(RunWorkRecord& record, std::chrono::steady_clock::time_point now);
CheckOutcome plan_not_done_check(RunWorkRecord& record);
// The summary of a done call: its "summary" text, else "Finished.".
std::string done_summary(const nlohmann::json& arguments);

}  // namespace brind::agent
