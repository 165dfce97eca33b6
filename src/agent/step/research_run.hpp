#pragma once
// A research run's plan: the report's sections are researched in parallel, one research
// helper per section, and the plan's result tells the model how to write the report from
// the notes they brought back. Stopped in the middle, the notes gathered so far are shown as
// the answer. The sources the notes cite become the report's reference list.

#include <cstdint>
#include <vector>

#include "agent/step/model_step.hpp"
#include "agent/step/tool_executor.hpp"
#include "search/research_session.hpp"

namespace brind::agent {

inline constexpr std::uint32_t k_research_section_steps = 10;
inline constexpr std::uint32_t k_research_helpers_at_once = 4;

// Records the sources the sections' notes cite (by tag, or by the link a helper's merged notes
// carry in its place), in reference-list order with their year letters, as the session's
// reference list, and clears the report's citation state.
void record_cited_sources(search::ResearchSession& session, const std::vector<search::SectionResult>& sections);

// How many recorded sources may be cited.
std::size_t count_citable_sources(search::ResearchSession& session);

// The `research_plan` call: its refusals, or the sections researched and the report rules;
// the error "cancelled" when the run was stopped before every section was done.
llm::ProviderResult<tools::ToolOutcome> run_research_plan(const StepContext& ctx, const llm::ToolCall& call,
                                                          const ToolServices& services);

}  // namespace brind::agent
