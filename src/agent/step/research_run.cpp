#include "agent/step/research_run.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/events/event_emitter.hpp"
#include "agent/events/swarm_event.hpp"
#include "agent/step/helper_runs.hpp"
#include "agent/step/subagent.hpp"
#include "agent/step/tool_handoff.hpp"
#include "platform/http.hpp"
#include "platform/text.hpp"
#include "search/research_plan.hpp"

namespace brind::agent {

namespace {

using tools::ToolOutcome;

// The notes of a section helper's result: the text of its JSON "summary" when not empty.
std::optional<std::string> section_notes(const HelperResult& result) {
    if (!result || !result->ok) return std::nullopt;
    const nlohmann::json content = nlohmann::json::parse(result->content, nullptr, false);
    if (!content.is_object()) return std::nullopt;
    auto it = content.find("summary");
    if (it == content.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

void record_cited_sources(search::ResearchSession& session, const std::vector<search::SectionResult>& sections) {
    // A helper's notes reach the plan merged: its tags are links to the pages by then. A page
    // counts as cited when its tag or its link is in the notes of a section that has notes.
    std::string notes;
    for (const auto& s : sections)
        if (s.ok) notes += s.notes + "\n";
    std::string cited;
    {
        search::ResearchMaterial& material = session.material();
        std::lock_guard lock(material.mutex);
        for (const search::ResearchSource& source : material.sources) {
            if (!source.citable) continue;
            if (notes.find("](" + search::escaped_address(source.url) + ")") != std::string::npos) cited += "[" + source.id + "]";
        }
    }
    std::vector<search::SectionResult> with_notes;
    for (const auto& s : sections)
        if (s.ok) with_notes.push_back(s);
    with_notes.push_back({"", true, std::move(cited)});
    search::begin_research_report(session, with_notes, search::ReportList::cited);
}

std::size_t count_citable_sources(search::ResearchSession& session) {
    return search::count_citable_sources(session.material());
}

llm::ProviderResult<ToolOutcome> run_research_plan(const StepContext& ctx, const llm::ToolCall& call,
                                                   const ToolServices& services) {
    if (!ctx.research_session || !ctx.research_session->session || ctx.depth != 0)
        return format_tool_error_text("research_plan unavailable",
                                      "research_plan is not available here; continue without it.");
    constexpr std::string_view k_already = "the research already ran - write the report from the notes you have";
    if (ctx.crew_ran && ctx.crew_ran->load()) return format_tool_error_text("research already ran", k_already);
    auto plan = search::validate_research_plan(call.arguments);
    if (!plan) return format_tool_error_text("research plan refused", plan.error().message());
    // Neither a second plan nor a crew may follow, also from a call of this same step.
    if (ctx.crew_ran && ctx.crew_ran->exchange(true)) return format_tool_error_text("research already ran", k_already);

    search::ResearchSession& session = *ctx.research_session->session;
    std::vector<ResearchSection> sections;
    for (const auto& s : plan->sections) sections.push_back({s.heading, s.brief});
    const std::vector<llm::ToolCall> calls = research_section_calls(call.id, plan->title, sections);

    const std::uint32_t cap = ctx.own_key() ? 2 * k_research_helpers_at_once : k_research_helpers_at_once;
    const auto limit = static_cast<std::uint32_t>(std::max<std::size_t>(std::min<std::size_t>(calls.size(), cap), 1));
    if (auto event = subagent_descriptions(ctx.session_id, calls, limit, {}, 2); event && ctx.events)
        emit_agent_event(*ctx.events, std::move(*event));

    const auto results = run_helpers_side_by_side(calls.size(), limit, ctx.stop.get(), [&](std::size_t k) {
        return run_subagent(ctx, calls[k], k_research_section_steps, services);
    });

    bool stopped = false;
    std::vector<search::SectionResult> outcomes;
    for (std::size_t k = 0; k < calls.size(); ++k) {
        const auto& result = results[k];
        if (!result || (!*result && result->error().message() == http::k_cancelled)) stopped = true;
        const std::optional<std::string> notes = result ? section_notes(*result) : std::nullopt;
        outcomes.push_back({plan->sections[k].heading, notes.has_value(), notes.value_or("")});
    }
    stopped = stopped || ctx.stopped();

    if (stopped) {
        std::vector<std::pair<std::string, std::string>> gathered;
        for (const auto& s : outcomes)
            if (s.ok) gathered.emplace_back(s.heading, s.notes);
        const std::string fallback = search::write_research_fallback(session.material(), gathered);
        if (!fallback.empty() && ctx.events)
            emit_agent_event(*ctx.events, AgentEvent{ctx.session_id, AgentEvent::AssistantChunk{
                                                                         scrub_text_for_session(ctx.session_id, fallback),
                                                                         std::nullopt}});
        return fail(std::string(http::k_cancelled));
    }

    record_cited_sources(session, outcomes);
    const std::size_t researched = static_cast<std::size_t>(std::ranges::count_if(outcomes, [](const auto& s) { return s.ok; }));
    ToolOutcome outcome;
    outcome.summary = std::to_string(researched) + " of " + std::to_string(outcomes.size()) + " sections researched";
    outcome.content =
        search::build_research_report_rules(*plan, outcomes, count_citable_sources(session), session.length());
    outcome.ok = true;
    return outcome;
}

}  // namespace brind::agent
