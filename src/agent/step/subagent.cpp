#include "agent/step/subagent.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agent/prompt/identity_notes.hpp"
#include "agent/prompt/prompt_texts.hpp"
#include "agent/step/history_upkeep.hpp"
#include "agent/step/reminders.hpp"
#include "agent/step/run_work_record.hpp"
#include "agent/step/step_loop.hpp"
#include "agent/step/step_phase.hpp"
#include "agent/step/tool_groups.hpp"
#include "agent/run/run_setup.hpp"
#include "llm/name_scrub.hpp"
#include "platform/http.hpp"
#include "search/research_plan.hpp"
#include "search/research_session.hpp"
#include "platform/text.hpp"
#include "state/providers.hpp"
#include "tools/catalogue/tool_catalogue.hpp"

namespace brind::agent {

namespace {

// Helpers run without `ask_user`, so a decision only the user can make is stated in the
// summary for the agent that delegated, which can ask.
constexpr std::string_view k_focused_subagent_rules =
    "\nRULES:\n"
    "- Do exactly the given subtask; do not widen it.\n"
    "- Inspect and change files with the tools. Go straight to the files the subtask names or a search finds, and "
    "read only what you need.\n"
    "- Do not test, run or drive the project unless the subtask asks for it; stop once the change is written.\n"
    "- Never search a whole disk for a program. Look on the search path (`command -v name`), in the program's "
    "environment variable, and in the usual install folders a level or two deep (/usr/bin, /usr/local/bin, "
    "~/.local/bin, /opt); a program not found there is not installed.\n"
    "- Make reasonable assumptions and state them. You cannot ask the user: when a decision only the user can make "
    "blocks the subtask, stop and say so in your summary, with the choices, so the agent that delegated can ask.\n"
    "- Finish by calling `done` with a tight summary that names the files that matter - never a long report or a "
    "pasted file. Start that summary with `In short:` and one plain sentence anyone could follow, then the details "
    "as short headings and bullets.\n";

constexpr std::string_view k_knowledge_graph_text =
    "\nKNOWLEDGE GRAPH: this project has one - a map of its functions, classes and files and how they call, import "
    "and reference each other - read with `knowledge_graph`. Use it first, before glob or grep and without being "
    "asked: `query` to find where something lives, `path` to follow how one part reaches another, `explain` to see "
    "callers and callees, and `affected` before changing code that other files use. Then confirm in the files: code "
    "changed during this run may not be in the map yet.\n";

// The student's research helper: two tools, its own section only, notes that end with the
// tag of the page they came from.
constexpr std::string_view k_research_helper_rules =
    "\nRULES:\n"
    "- Your tools are `web_search` (finds pages) and `read_page` (reads one page).\n"
    "- Research only your own section; other helpers have the rest of the report.\n"
    "- Search, then read pages that are really about the section. Prefer school, government, encyclopedia, journal "
    "and established news sites.\n"
    "- Read at least 2 and at most 6 pages that have a source tag (the `source` that `read_page` returns, such as "
    "\"S3\"). Never cite a page whose `source` is null: it is for leads only.\n"
    "- Return notes, not prose: short lines of facts, each ending with its page's tag in square brackets, such as "
    "[S3]. Up to about 600 words.\n"
    "- When you found fewer than 2 tagged pages, say so at the top of your notes.\n";


constexpr std::string_view k_read_only_line = "\nThis subtask is read-only: change nothing and report what you found.\n";
constexpr std::string_view k_access_outside =
    "\nACCESS: Paths outside the project folder work, but stay inside it unless the subtask names a place "
    "elsewhere. A step may come back not allowed: then do not try it another way.";
constexpr std::string_view k_access_inside = "\nACCESS: Stay inside the project folder; paths outside it are rejected.\n";

bool has_tool_named(const nlohmann::json& tools, std::string_view name) {
    if (!tools.is_array()) return false;
    for (const auto& t : tools) {
        const auto* f = t.is_object() && t.contains("function") ? &t["function"] : &t;
        if (f->is_object() && f->contains("name") && (*f)["name"].is_string() && (*f)["name"] == name) return true;
    }
    return false;
}

std::string text_argument(const nlohmann::json& args, std::string_view key, std::string fallback) {
    if (args.is_object())
        if (auto it = args.find(key); it != args.end() && it->is_string()) return it->get<std::string>();
    return fallback;
}

// The helper's own hooks: the run's tool phase and upkeep, the reminders, and once the note
// that few steps are left.
RunHooks helper_hooks(const ToolServices& services) {
    RunHooks hooks;
    hooks.drive_tools = make_tool_phase(PhaseServices{services, {}});
    hooks.run_early_tool = [services](const llm::ToolCall& call, const StepContext& ctx) {
        return execute_tool_call(SubagentAllowance{}, ctx, call, services);
    };
    hooks.tools_in_view = [](const nlohmann::json& tools, const LoadedToolGroups& groups) {
        return tools_in_view(tools, groups);
    };
    hooks.trim_old_tool_results = trim_old_tool_results;
    hooks.auto_compact_history = auto_compact_history;
    auto noted = std::make_shared<bool>(false);
    hooks.after_tool_batch = [noted](const StepContext& ctx, std::vector<llm::ChatMessage>& history,
                                     const llm::ModelReply& reply, std::uint32_t step_number) {
        append_language_reminder(ctx.language_note, history, reply, step_number);
        if (ctx.work_record) enforce_skill_before_visual_work(ctx, history, *ctx.work_record);
        if (*noted || history.empty() || history.back().role != "tool") return;
        const std::uint32_t by_limit = ctx.step_limit > step_number ? ctx.step_limit - step_number : 0;
        const std::uint32_t left = ctx.step_budget ? std::min(by_limit, ctx.step_budget->load()) : by_limit;
        if (auto note = steps_left_note(left)) {
            *noted = true;
            history.back().content += "\n\n" + *note;
        }
    };
    return hooks;
}

void emit(const StepContext& ctx, AgentEvent::Body body) {
    if (ctx.events) emit_agent_event(*ctx.events, AgentEvent{ctx.session_id, std::move(body)});
}

}  // namespace

nlohmann::json research_helper_tools() {
    static const std::array<std::string, 2> k_names = {"web_search", "read_page"};
    return tools::named_tool_schemas(k_names, tools::MediaModelSource{});
}

std::string research_helper_prompt(const StepContext& parent) {
    return std::string(k_research_helper_lead) + std::string(k_research_helper_rules) + parent.language_note;
}

nlohmann::json subagent_tools(const nlohmann::json& parent_tools) {
    if (!parent_tools.is_array()) return nullptr;
    return tools::filter_tools_by_name(parent_tools);
}

std::string subagent_prompt(const StepContext& parent, std::string_view description, const nlohmann::json& tools,
                            const MemoryBlock& memory_block) {
    std::string prompt(k_focused_subagent_lead);
    prompt += k_focused_subagent_rules;
    prompt += k_secrecy;
    if (parent.run_client) {
        const state::ModelRoute route = parent.run_client->route();
        const state::HouseModel* house = state::find_house_model(route.model);
        prompt += build_identity_prompt(route.provider, route.model, house);
        if (asks_about_identity(description)) prompt += build_technology_probe_note(route.provider, route.model, house);
    }
    if (parent.mode == AgentMode::plan || parent.mode == AgentMode::ask) prompt += k_read_only_line;
    prompt += parent.tool_env && parent.tool_env->unrestricted_paths ? k_access_outside : k_access_inside;
    prompt += "\n\nSUBTASK: ";
    prompt += description;
    if (memory_block) {
        std::optional<std::filesystem::path> folder;
        if (parent.tool_env && !parent.tool_env->workspace_root.empty()) folder = parent.tool_env->workspace_root;
        prompt += memory_block(folder);
    }
    if (has_tool_named(tools, "knowledge_graph")) prompt += k_knowledge_graph_text;
    prompt += parent.language_note;
    return prompt;
}

std::string subagent_report(std::string_view answer, bool research_helper) {
    std::string report(answer);
    if (report.empty() && !research_helper) report = "Subagent finished.";
    const std::size_t budget = research_helper ? k_research_helper_report_chars : k_subagent_report_chars;
    if (text::char_count(report) > budget) {
        report = std::string(text::take_chars(report, budget));
        report += k_report_cut_marker;
    }
    return report;
}

std::optional<std::string> steps_left_note(std::uint32_t left) {
    if (left < 1 || left > 3) return std::nullopt;
    const std::string steps = left == 1 ? "1 step" : std::to_string(left) + " steps";
    return "[You have " + steps +
           " left for this subtask. If it asks you to write or change a file, write it now from what you already know "
           "- do not read more first. Then end with your summary.]";
}

llm::ProviderResult<tools::ToolOutcome> run_subagent(const StepContext& parent, const llm::ToolCall& call,
                                                     std::uint32_t step_budget, const ToolServices& services) {
    const std::string description = text_argument(call.arguments, "description", "Subagent");
    const std::string prompt = text_argument(call.arguments, "prompt", "");
    if (parent.depth != 0)
        return format_tool_error_text("task failed", "subagents cannot spawn further subagents");
    if (text::trim(prompt).empty()) return format_tool_error_text("task failed", "task requires a non-empty prompt");

    emit(parent, AgentEvent::SubagentStart{call.id, "task", description, 1, parent.owner});

    const bool research = parent.research_session && parent.research_session->session;
    StepContext child = parent;
    child.owner = call.id;
    child.origin = description;
    child.depth = 1;
    child.swarm_turn = false;
    child.step_limit = std::min(parent.step_limit, step_budget);
    child.tools = research ? research_helper_tools() : subagent_tools(parent.tools);
    child.work_record = std::make_shared<RunWorkRecord>(make_run_work_record(child.mode));
    child.failure_state = nullptr;
    if (!child.step_budget) child.step_budget = std::make_shared<std::atomic<std::uint32_t>>(parent.step_limit);

    std::vector<llm::ChatMessage> history(2);
    history[0].role = "system";
    history[0].content =
        research ? research_helper_prompt(parent) : subagent_prompt(parent, description, child.tools, services.memory_block);
    history[1].role = "user";
    history[1].content = prompt;

    const RunHooks hooks = helper_hooks(services);
    auto finished = run_step_loop(child, history, hooks);
    if (!finished) {
        if (parent.stopped() || finished.error().message() == http::k_cancelled) return std::unexpected(finished.error());
        const std::string failure = "subagent failed: " + finished.error().message();
        emit(parent, AgentEvent::SubagentEnd{call.id, false, llm::scrub_vendor_names(failure, {}), 1, parent.owner, 0, {}});
        return format_tool_error_text("task failed", failure);
    }

    std::string report = subagent_report(text::trim(finished->summary), research);
    if (research) {
        search::ResearchMaterial& material = parent.research_session->session->material();
        std::lock_guard lock(material.mutex);
        report = search::merge_research_notes(report, material.sources);
    }
    const RunWorkRecord& record = *child.work_record;
    const std::vector<std::string> used(record.tool_names.begin(), record.tool_names.end());
    emit(parent, AgentEvent::SubagentEnd{call.id, true, llm::scrub_vendor_names(report, {}), 1, parent.owner,
                                         record.tool_calls, used});
    nlohmann::json content = {{"ok", true}, {"summary", report}, {"toolCalls", record.tool_calls}, {"toolsUsed", used}};
    tools::ToolOutcome outcome;
    outcome.summary = "subagent finished (" + std::to_string(record.tool_calls) + " tool call(s))";
    outcome.content = content.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    outcome.detail = outcome.content;
    outcome.ok = true;
    return outcome;
}

std::vector<llm::ToolCall> research_section_calls(std::string_view plan_id, std::string_view title,
                                                  const std::vector<ResearchSection>& sections) {
    std::vector<llm::ToolCall> calls;
    for (std::size_t n = 0; n < sections.size(); ++n) {
        const ResearchSection& section = sections[n];
        std::vector<std::string> others;
        for (const auto& other : sections)
            if (other.heading != section.heading) others.push_back("- " + other.heading);
        const std::string prompt = "Report title: " + std::string(title) + "\n\nYour section: " + section.heading +
                                   "\nWhat it covers: " + section.brief +
                                   "\n\nOther sections, covered by other helpers (stay out of their way):\n" +
                                   text::join(others, "\n");
        calls.push_back(llm::ToolCall{std::string(plan_id) + "-" + std::to_string(n + 1), "task",
                                      {{"description", section.heading}, {"prompt", prompt}}});
    }
    return calls;
}

}  // namespace brind::agent
