#include "agent/step/tool_executor.hpp"
#include "agent/step/crew.hpp"
#include "agent/step/research_run.hpp"
#include "agent/step/subagent.hpp"

#include <array>
#include <utility>

#include "agent/step/tool_handoff.hpp"
#include "approval/chat_side_guard.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "state/app_state.hpp"
#include "state/paths.hpp"

namespace brind::agent {

namespace {

using tools::ToolOutcome;

constexpr std::string_view k_crew_plan_wait = "Look first, then call crew with your plan - nothing changes before it";
constexpr std::string_view k_claimed_file =
    "another helper is changing this file in the same step - leave it, finish your own files, and say so in your "
    "summary";

// Tools that change the project or start work of their own: before the crew plan they wait.
constexpr std::array<std::string_view, 9> k_waits_for_crew_plan = {
    "task", "pi_run", "make_dir", "git_init", "git_commit", "pi_install", "save_skill", "run_command", "git_add_all"};

// Tools that work in a folder even when the run has none: they get the workspace folder.
constexpr std::array<std::string_view, 7> k_workspace_tools = {"read_page",  "read_document",  "watch_video",
                                                               "view_image", "take_screenshot", "list_folder",
                                                               "find_files"};

// Reading these tells the run it holds the user's own material.
constexpr std::array<std::string_view, 5> k_local_reading_tools = {"list_folder", "find_files", "view_image",
                                                                   "watch_video", "read_document"};

ToolOutcome unavailable_here(std::string_view name) {
    return format_tool_error_text(std::string(name) + " unavailable",
                                  std::string(name) + " is not available here; continue without it.");
}

// The side, mode, crew-plan and file-claim checks, in this order; the first refusal, or nothing.
std::optional<ToolOutcome> check_call(const StepContext& ctx, std::string_view name, const nlohmann::json& args,
                                      const ToolServices& services) {
    if (!tool_filtered_for_chat(ctx.mode, name, services.connectors)) return unavailable_here(name);
    if (name == "use_skill" && read_only_mode(ctx.mode) && use_skill_saves_file(args))
        return format_tool_error_text("use_skill save unavailable",
                                      "Saving a skill file writes into the project, which this mode does not do; "
                                      "open it without save to read it.");
    if (is_state_changing_tool(ctx.mode, name, services.connectors))
        return format_tool_error_text(std::string(name) + " unavailable",
                                      std::string(name) +
                                          " is not available in this mode; change nothing and continue without it.");
    const std::vector<std::string> written = paths_written_by_call(name, args);
    const bool before_crew_plan = ctx.swarm_turn && ctx.depth == 0 && !(ctx.crew_ran && ctx.crew_ran->load());
    if (before_crew_plan && (text::is_one_of(name, k_waits_for_crew_plan) || !written.empty()))
        return format_tool_error_text(std::string(name) + " waits for the crew plan", k_crew_plan_wait);
    if (ctx.owner && ctx.file_claims)
        for (const auto& path : written)
            if (claim_file_for_owner(*ctx.file_claims, path, *ctx.owner))
                return format_tool_error_text("write refused", k_claimed_file);
    return std::nullopt;
}

// The environment a dispatched call gets: a copy of the run's, else for the tools that work
// in a folder a fresh one in the workspace folder, which is made (for the user alone) when
// missing; else none.
std::optional<tools::ToolContext> call_environment(const StepContext& ctx, std::string_view name) {
    if (ctx.tool_env) return clone_step_context(*ctx.tool_env);
    if (!name.starts_with("desktop_") && !text::is_one_of(name, k_workspace_tools)) return std::nullopt;
    std::optional<std::string> setting;
    if (ctx.app_state && ctx.app_state->settings) setting = ctx.app_state->settings->snapshot().workspace_dir;
    const std::filesystem::path folder = state::workspace_dir(setting);
    // A folder that cannot be made is the tool's to report when it looks there.
    (void)create_private_folders(folder);
    tools::ToolContext env;
    env.app = ctx.app;
    env.workspace_root = folder;
    env.session_id = ctx.session_id;
    env.stop = ctx.stop;
    env.job_tag = ctx.run_number;
    return env;
}

// What a successful call tells the run about what it has read.
ToolOutcome follow_up(const StepContext& ctx, std::string_view name, const nlohmann::json& args, ToolOutcome outcome) {
    if (!outcome.ok) return outcome;
    if (ctx.link_guard) {
        if (text::is_one_of(name, k_local_reading_tools) || reference_image_of_call(name, args))
            ctx.link_guard->mark_local_material();
        if (name == "web_search") {
            if (const auto parsed = brind::json::parse_strict(outcome.content)) remember_search_urls(*ctx.link_guard, *parsed);
        }
    }
    if (ctx.research_session && ctx.research_session->capture_source && name == "read_page")
        outcome.content = ctx.research_session->capture_source(outcome.content);
    return outcome;
}

// Runs the dispatcher on the blocking pool with the name as the model sent it.
llm::ProviderResult<ToolOutcome> dispatch(const StepContext& ctx, const llm::ToolCall& call, std::string_view name,
                     nlohmann::json arguments, const ToolServices& services) {
    std::optional<tools::ToolContext> env = call_environment(ctx, name);
    if (auto refused = approval::refuse_memory_in_private_chat(ctx.ephemeral, name)) return *refused;
    // Set-up always connects the dispatcher; a run built without one (a test) refuses.
    if (!services.dispatch)
        return format_tool_error_text("tool failed", "the tool could not be run: no tool dispatcher in this build");
    auto job = run_on_blocking_pool([dispatcher = services.dispatch, env = std::move(env), name = call.name,
                                     args = arguments, stop = ctx.stop] { return dispatcher(env, name, args, stop); });
    auto result = job->wait(ctx.stop.get(), services.stopped_call_grace);
    if (!result) return fail(std::string(http::k_cancelled));
    if (!*result) return format_tool_error_text("tool failed", "the tool could not be run: " + result->error());
    return follow_up(ctx, name, arguments, std::move(**result));
}

}  // namespace

ToolOutcome format_tool_error_text(std::string summary, std::string_view message) {
    return tools::refusal(std::move(summary), message);
}

bool use_skill_saves_file(const nlohmann::json& arguments) {
    if (!arguments.is_object()) return false;
    auto it = arguments.find("save");
    return it != arguments.end() && it->is_string() && !text::trim(it->get_ref<const std::string&>()).empty();
}

std::vector<std::string> paths_written_by_call(std::string_view name, const nlohmann::json& arguments) {
    std::vector<std::string> out;
    if (!arguments.is_object()) return out;
    auto take = [&](const char* key) {
        auto it = arguments.find(key);
        if (it != arguments.end() && it->is_string()) out.push_back(it->get<std::string>());
    };
    if (name == "edit_file" || name == "write_file" || name == "delete_path") {
        take("path");
    } else if (name == "move_path") {
        take("from");
        take("to");
    } else if (name == "copy_path") {
        take("to");
    }
    return out;
}

llm::ProviderResult<ToolOutcome> execute_tool_call(const SubagentAllowance& allowance, const StepContext& ctx,
                                                   const llm::ToolCall& call, const ToolServices& services) {
    const std::string name(text::trim(call.name));
    if (auto refused = check_call(ctx, name, call.arguments, services)) return *refused;

    // Questions go to the user directly; the approval gate has nothing to judge.
    if (name == "ask_user") return run_ask_arm(ctx, call.arguments, services.ask);
    // A context made without the run's group set (a bare helper context) loads into a set of
    // its own that nobody reads, rather than failing.
    const auto groups = ctx.loaded_tool_groups ? ctx.loaded_tool_groups : std::make_shared<LoadedToolGroups>(false);
    if (name == "load_tools") return load_tool_groups(*groups, call.arguments);
    mark_tool_group_loaded(*groups, name);

    // Media paths are made full before the gate, so the gate judges the path that is used.
    nlohmann::json arguments =
        ctx.project_folder ? rewrite_media_paths(name, call.arguments, *ctx.project_folder) : call.arguments;

    // Set-up installs the approval gate; a run without one runs nothing rather than skip it.
    if (!services.gate) return unavailable_here(name);
    if (auto refused = TRY(services.gate(name, ctx, arguments))) return *refused;

    if (name == "task" && !allowance.may_start_subagents)
        return format_tool_error_text("task failed", "subagents cannot spawn further subagents");
    if (name == "pi_run" && ctx.own_key())
        return format_tool_error_text(
            "delegation unavailable",
            "the helper agent is not available on your own key - do the work with your own tools");
    if (name == "task") return run_subagent(ctx, call, allowance.subagent_step_budget, services);
    if (name == "pi_run") return delegate_to_cli(ctx, call, services.delegation);
    if (name == "crew") return run_crew(allowance, ctx, call, services);
    if (name == "research_plan") return run_research_plan(ctx, call, services);

    return dispatch(ctx, call, name, std::move(arguments), services);
}

}  // namespace brind::agent
