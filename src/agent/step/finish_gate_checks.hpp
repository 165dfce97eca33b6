#pragma once
// The finish gate's own checks that look beyond the run's record: the project's page opened
// in a browser, a look at a visual result, and the project's tests and repo state run before
// the run may finish. Each one either objects with a nudge or leaves a note in the summary.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/step/step_phase.hpp"
#include "llm/provider_errors.hpp"

namespace brind::agent {

// How often each repeating check of the gate may send the run back.
inline constexpr std::uint32_t k_gate_repeat_limit = 2;

// A check's objection: the label the page shows for the done call, the reason for the model.
struct GateNudge {
    std::string label;
    std::string text;
};

// A check's answer: an objection, nothing (its note, if any, went into the summary), or
// "cancelled" when the run was stopped while it ran.
using GateAnswer = llm::ProviderResult<std::optional<GateNudge>>;

// The model id of the look check, and the two texts it sends.
inline constexpr std::string_view k_look_check_model = "gemini-4-argon-house";
std::string_view first_look_text();
std::string_view second_look_text();

// The page check on the blocking pool, raced against the run's stop flag: the check's answer,
// or "cancelled" as soon as the stop is raised (the check is left to end on its own thread).
llm::ProviderResult<std::optional<PageCheckResult>> check_page_unless_stopped(const PhaseServices& services,
                                                                              const tools::ToolContext& env,
                                                                              const runtime::CancelToken& stop);

GateAnswer page_check_on_done(PhaseState& state, std::string& summary);
std::optional<GateNudge> look_check_on_done(PhaseState& state);
GateAnswer verify_before_done(PhaseState& state, std::string& summary);

// The repo-state lines of a git_status result's content.
std::string repo_state_lines(std::string_view git_status_content);

}  // namespace brind::agent
