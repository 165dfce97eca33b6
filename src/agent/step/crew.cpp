#include "agent/step/crew.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "agent/events/event_emitter.hpp"
#include "agent/events/swarm_event.hpp"
#include "agent/step/helper_runs.hpp"
#include "agent/step/subagent.hpp"
#include "agent/step/tool_paths.hpp"
#include "agent/step/tool_result_history.hpp"
#include "agent/run/agent_mode.hpp"
#include "platform/text.hpp"

namespace brind::agent {

namespace {

using tools::ToolOutcome;

constexpr std::uint32_t k_crew_workers_at_once = 4;
constexpr std::string_view k_report_cut = "\n(report cut)\n";

std::string fill(std::string_view pattern, std::initializer_list<std::string> values) {
    std::string out;
    auto value = values.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.substr(i, 2) == "{}" && value != values.end()) {
            out += *value++;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

std::optional<std::string> trimmed_text(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    const std::string_view t = text::trim(it->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

CrewRefusal shape_refusal() {
    return {fill("send either `pieces` ({} to {}) or `solo: true` with a `reason`",
                 {std::to_string(k_crew_min_pieces), std::to_string(k_crew_max_pieces)})};
}

// What a member's result tells the crew's report: its summary when the result is the
// helper's JSON, else the result as it stands.
std::string member_report(const ToolOutcome& outcome) {
    const nlohmann::json content = nlohmann::json::parse(outcome.content, nullptr, false);
    if (content.is_object())
        if (auto it = content.find("summary"); it != content.end() && it->is_string()) return it->get<std::string>();
    return outcome.content;
}

}  // namespace

CrewPlan parse_crew_plan(const nlohmann::json& arguments, bool skip_file_check,
                         const std::optional<std::filesystem::path>& project) {
    if (!arguments.is_object()) return shape_refusal();
    if (auto solo = arguments.find("solo"); solo != arguments.end() && solo->is_boolean() && solo->get<bool>())
        return CrewSolo{trimmed_text(arguments, "reason").value_or("the job is small")};
    auto list = arguments.find("pieces");
    if (list == arguments.end() || !list->is_array()) return shape_refusal();
    if (list->size() < k_crew_min_pieces)
        return CrewRefusal{fill("a crew needs at least {} pieces - for one piece, set solo and do it yourself",
                                {std::to_string(k_crew_min_pieces)})};
    if (list->size() > k_crew_max_pieces)
        return CrewRefusal{
            fill("a crew has at most {} pieces - merge the smallest ones", {std::to_string(k_crew_max_pieces)})};

    std::vector<CrewPiece> pieces;
    std::map<std::string, std::size_t> first_piece;  // claim key -> position of the piece that named it
    for (std::size_t n = 0; n < list->size(); ++n) {
        const nlohmann::json& element = (*list)[n];
        CrewPiece piece;
        piece.name = trimmed_text(element, "name").value_or("Piece " + std::to_string(n + 1));
        auto prompt = trimmed_text(element, "prompt");
        if (!prompt)
            return CrewRefusal{
                fill("piece {} has an empty prompt - give each helper its full instructions", {piece.name})};
        piece.prompt = std::move(*prompt);
        piece.brief = trimmed_text(element, "brief").value_or(piece.name);
        if (element.is_object())
            if (auto files = element.find("files"); files != element.end() && files->is_array())
                for (const nlohmann::json& f : *files)
                    if (f.is_string())
                        if (const std::string_view t = text::trim(f.get_ref<const std::string&>()); !t.empty())
                            piece.files.emplace_back(t);
        if (element.is_object())
            if (auto size = element.find("size"); size != element.end() && size->is_string()) {
                if (*size == "small") piece.size = PieceSize::small;
                else if (*size == "large") piece.size = PieceSize::large;
            }
        if (!skip_file_check)
            for (const std::string& file : piece.files) {
                const std::string key = tool_path_key(file, project);
                const auto [at, added] = first_piece.emplace(key, n);
                if (!added && at->second != n)
                    return CrewRefusal{fill("{} is in two pieces, {} and {} - give each file to one piece",
                                            {claim_display_path(key, project), pieces[at->second].name, piece.name})};
            }
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

std::uint32_t piece_step_cap(PieceSize size) {
    switch (size) {
        case PieceSize::small: return 8;
        case PieceSize::large: return 30;
        case PieceSize::medium: break;
    }
    return 16;
}

std::vector<std::uint32_t> crew_step_budgets(std::uint32_t pool, const std::vector<CrewPiece>& pieces) {
    const std::uint32_t share =
        std::max<std::uint32_t>(pool / static_cast<std::uint32_t>(pieces.size() + 1), k_crew_min_piece_steps);
    std::vector<std::uint32_t> out;
    for (const CrewPiece& piece : pieces) out.push_back(std::min(share, piece_step_cap(piece.size)));
    return out;
}

std::uint32_t crew_worker_limit(const StepContext& ctx, std::size_t members) {
    const std::uint64_t wanted = ctx.swarm_auto ? members : ctx.swarm_workers;
    const std::uint64_t cap = ctx.own_key() ? 2 * k_crew_workers_at_once : k_crew_workers_at_once;
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(std::min(wanted, cap), 1));
}

namespace {

// One helper's task call for each piece, numbered after the crew's call.
std::vector<llm::ToolCall> crew_member_calls(const llm::ToolCall& call, const std::vector<CrewPiece>& pieces) {
    std::vector<llm::ToolCall> members;
    for (std::size_t k = 0; k < pieces.size(); ++k)
        members.push_back(llm::ToolCall{call.id + "-" + std::to_string(k + 1), "task",
                                        {{"description", pieces[k].brief}, {"prompt", pieces[k].prompt}}});
    return members;
}

void announce_crew(const StepContext& ctx, const std::vector<CrewPiece>& pieces,
                   const std::vector<llm::ToolCall>& members, std::uint32_t limit) {
    std::vector<std::vector<std::string>> files;
    for (const CrewPiece& piece : pieces) files.push_back(piece.files);
    if (auto event = subagent_descriptions(ctx.session_id, members, limit, files, k_crew_min_pieces);
        event && ctx.events)
        emit_agent_event(*ctx.events, std::move(*event));
}

// The crew's answer: each piece with its helper, files, success and report (cut to a share of
// the report's room), and how many pieces were done.
ToolOutcome crew_outcome(const std::vector<CrewPiece>& pieces, const std::vector<llm::ToolCall>& members,
                         const std::vector<std::optional<HelperResult>>& results) {
    const std::size_t budget = members.size() > k_crew_report_chars ? 0 : k_crew_report_chars / std::max<std::size_t>(members.size(), 1);
    nlohmann::json crew = nlohmann::json::array();
    std::size_t done = 0;
    for (std::size_t k = 0; k < members.size(); ++k) {
        std::string report;
        bool ok = false;
        if (!results[k]) {
            report = std::string(k_crew_not_started);
        } else if (!*results[k]) {
            report = "ERROR: " + results[k]->error().message();
        } else {
            ok = (*results[k])->ok;
            report = member_report(**results[k]);
        }
        if (ok) ++done;
        crew.push_back({{"piece", pieces[k].name},
                        {"helper", members[k].id},
                        {"files", pieces[k].files},
                        {"ok", ok},
                        {"report", fit_text_keep_ends(report, budget, k_report_cut)}});
    }
    const nlohmann::json content = {{"crew", std::move(crew)}, {"next", k_crew_next}};
    return ToolOutcome{"Crew of " + std::to_string(pieces.size()) + " - " + std::to_string(done) + " done",
                       content.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), std::nullopt, true};
}

}  // namespace

llm::ProviderResult<ToolOutcome> run_crew(const SubagentAllowance& allowance, const StepContext& ctx,
                                          const llm::ToolCall& call, const ToolServices& services) {
    if (!allowance.may_start_subagents || ctx.depth != 0)
        return format_tool_error_text("crew failed", "helpers cannot start a crew of their own");
    if (!ctx.crew_enabled)
        return format_tool_error_text("crew unavailable", "splitting is off for this run - do the work yourself");
    constexpr std::string_view k_already = "the crew already ran - finish with what they did";
    if (ctx.crew_ran && ctx.crew_ran->load()) return format_tool_error_text("crew already ran", k_already);

    const bool read_only = read_only_mode(ctx.mode);
    const std::optional<std::filesystem::path> project = ctx.file_claims ? ctx.file_claims->project : std::nullopt;
    CrewPlan plan = parse_crew_plan(call.arguments, read_only, project);
    if (const auto* refused = std::get_if<CrewRefusal>(&plan))
        return format_tool_error_text("crew plan refused", refused->text);
    // Two crew calls of one step may both have passed the check above; one of them wins here.
    if (ctx.crew_ran && ctx.crew_ran->exchange(true)) return format_tool_error_text("crew already ran", k_already);

    if (const auto* solo = std::get_if<CrewSolo>(&plan)) {
        const nlohmann::json content = {{"ok", true}, {"solo", true}, {"note", "Do it yourself: no helpers for this job."}};
        return ToolOutcome{"Solo: " + solo->reason, content.dump(), std::nullopt, true};
    }

    const auto& pieces = std::get<std::vector<CrewPiece>>(plan);
    const std::vector<llm::ToolCall> members = crew_member_calls(call, pieces);
    if (!read_only && ctx.file_claims)
        for (std::size_t k = 0; k < pieces.size(); ++k)
            for (const std::string& file : pieces[k].files)
                (void)claim_file_for_owner(*ctx.file_claims, file, members[k].id);

    const std::uint32_t limit = crew_worker_limit(ctx, members.size());
    announce_crew(ctx, pieces, members, limit);

    const std::uint32_t pool = ctx.step_budget ? ctx.step_budget->load() : ctx.step_limit;
    const std::vector<std::uint32_t> budgets = crew_step_budgets(pool, pieces);
    const auto results = run_helpers_side_by_side(
        members.size(), limit, ctx.stop.get(),
        [&](std::size_t k) { return run_subagent(ctx, members[k], budgets[k], services); });
    if (ctx.file_claims) clear_file_claims(*ctx.file_claims);
    return crew_outcome(pieces, members, results);
}

}  // namespace brind::agent
