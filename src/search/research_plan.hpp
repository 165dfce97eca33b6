#pragma once
// The research plan's checks and the texts a research turn hands the model and the user:
// the refusals that make the model plan again, the report rules with their word targets,
// the helpers' notes with source tags turned into links, and the notes shown when the
// research stops before the report.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "search/research_options.hpp"
#include "search/research_session.hpp"
#include "search/research_sources.hpp"

namespace brind::search {

struct PlanSection {
    std::string heading;
    std::string brief;
};

struct ResearchPlan {
    std::string title;
    std::vector<PlanSection> sections;  // 3 to 5
};

inline constexpr std::size_t k_min_plan_sections = 3;
inline constexpr std::size_t k_max_plan_sections = 5;

// The plan, or the refusal the model is given.
Result<ResearchPlan> validate_research_plan(const nlohmann::json& arguments);

struct WordTargets {
    std::size_t whole = 0;
    std::size_t introduction = 0;
    std::size_t section = 0;
    std::size_t conclusion = 0;
    std::size_t stop_before = 0;
};
WordTargets report_word_targets(ReportLength length, std::size_t section_count);

// The `research_plan` call's result: the notes and the writing instructions, as JSON text.
std::string build_research_report_rules(const ResearchPlan& plan, const std::vector<SectionResult>& sections,
                                        std::size_t citable_sources, ReportLength length);

// A page's address as a link in merged notes writes it: "(" and ")" percent-encoded.
std::string escaped_address(std::string_view url);

// The notes with every source tag replaced by links to its pages. The caller holds the
// material's lock, since `sources` is its list.
std::string merge_research_notes(std::string_view notes, const std::vector<ResearchSource>& sources);

// The notes of the sections that have any, for a research stopped before its report; empty
// when there are none. Takes the material's lock.
std::string write_research_fallback(ResearchMaterial& material,
                                    const std::vector<std::pair<std::string, std::string>>& sections);

}  // namespace brind::search
