#include "agent/step/delegation.hpp"

#include <cstdio>
#include <future>
#include <utility>

#include "agent/events/event_emitter.hpp"
#include "agent/step/model_step.hpp"
#include "agent/step/tool_executor.hpp"
#include "llm/name_scrub.hpp"
#include "llm/runtime_keys.hpp"
#include "platform/text.hpp"
#include "state/app_state.hpp"
#include "state/credentials.hpp"
#include "state/paths.hpp"
#include "state/providers.hpp"

namespace brind::agent {

namespace {

namespace fs = std::filesystem;

struct NameRow {
    std::string_view given;
    std::string_view tool;
};
constexpr NameRow k_delegated_names[] = {
    {"read", "read_file"},          {"read_file", "read_file"},       {"skill", "read_file"},
    {"edit", "edit_file"},          {"patch", "edit_file"},           {"edit_file", "edit_file"},
    {"multiedit", "edit_file"},     {"multi_edit", "edit_file"},      {"write", "write_file"},
    {"write_file", "write_file"},   {"ls", "list_dir"},               {"list", "list_dir"},
    {"list_dir", "list_dir"},       {"mkdir", "make_dir"},            {"make_dir", "make_dir"},
    {"glob", "glob"},               {"grep", "grep"},                 {"mv", "move_path"},
    {"move", "move_path"},          {"move_path", "move_path"},       {"cp", "copy_path"},
    {"copy", "copy_path"},          {"copy_path", "copy_path"},       {"rm", "delete_path"},
    {"delete", "delete_path"},      {"delete_path", "delete_path"},   {"bash", "run_command"},
    {"shell", "run_command"},       {"powershell", "run_command"},    {"run_command", "run_command"},
    {"fetch", "web_search"},        {"webfetch", "web_search"},       {"read_url", "web_search"},
    {"websearch", "web_search"},    {"fetch_url", "web_search"},      {"web_search", "web_search"},
    {"screenshot", "take_screenshot"}, {"take_screenshot", "take_screenshot"}, {"view_image", "view_image"},
    {"view_images", "view_image"},  {"look_at_image", "view_image"},  {"watch_video", "watch_video"},
    {"question", "ask_user"},       {"ask_user", "ask_user"},         {"ask_question", "ask_user"},
    {"ask_user_question", "ask_user"}, {"task", "task"},              {"agent", "task"},
    {"subagent", "task"},           {"spawn_agent", "task"},
};

constexpr NameRow k_delegated_labels[] = {
    {"read_file", "Read"},
    {"edit_file", "Edited"},
    {"write_file", "Wrote"},
    {"list_dir", "Listed"},
    {"make_dir", "Created a folder"},
    {"glob", "Found files"},
    {"grep", "Searched"},
    {"move_path", "Moved"},
    {"copy_path", "Copied"},
    {"delete_path", "Deleted"},
    {"run_command", "Ran a command"},
    {"web_search", "Searched the web"},
    {"take_screenshot", "Captured a screenshot"},
    {"view_image", "Looked at the image"},
    {"watch_video", "Watched the video"},
    {"ask_user", "Asked you"},
    {"task", "Delegated a subtask"},
};

// The first non-empty line, trimmed, whole up to `whole` characters, else cut to
// `whole - 3` and "..."; nothing when every line is blank.
std::optional<std::string> first_line_cut(std::string_view s, std::size_t whole) {
    for (std::string_view line : text::split(s, "\n")) {
        line = text::trim(line);
        if (line.empty()) continue;
        if (text::char_count(line) <= whole) return std::string(line);
        return std::string(text::take_chars(line, whole - 3)) + "...";
    }
    return std::nullopt;
}

std::string text_argument(const nlohmann::json& args, std::string_view key) {
    if (args.is_object())
        if (auto it = args.find(key); it != args.end() && it->is_string()) return it->get<std::string>();
    return {};
}

fs::path delegation_folder(const StepContext& ctx) {
    if (ctx.tool_env && !ctx.tool_env->workspace_root.empty()) return ctx.tool_env->workspace_root;
    if (!ctx.app_state) return fs::temp_directory_path();
    const fs::path folder = state::workspace_dir(ctx.app_state->settings->snapshot().workspace_dir);
    if (folder.empty()) return fs::temp_directory_path();
    std::error_code ec;
    // A folder made here holds the user's delegated work: only they may look into it. One
    // that already exists keeps the modes the user gave it.
    if (fs::create_directories(folder, ec) && !ec)
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    return folder;
}

std::optional<std::string> gateway_key(const StepContext& ctx) {
    if (ctx.run_client)
        if (auto key = ctx.run_client->runtime_keys().key_for(state::k_gateway_provider)) return key;
    auto stored = state::read_secret_entry(state::k_gateway_provider);
    return stored ? *stored : std::nullopt;
}

void emit(const StepContext& ctx, AgentEvent::Body body) {
    if (ctx.events) emit_agent_event(*ctx.events, AgentEvent{ctx.session_id, std::move(body)});
}

}  // namespace

std::string normalize_delegated_tool_name(std::string_view name) {
    const std::string key = text::ascii_lower(text::trim(name));
    for (const auto& row : k_delegated_names)
        if (row.given == key) return std::string(row.tool);
    return "run_command";
}

std::string_view delegated_tool_label(std::string_view tool) {
    for (const auto& row : k_delegated_labels)
        if (row.given == tool) return row.tool;
    return "Ran a command";
}

void forward_delegated_activity(EventEmitter& events, std::string_view session_id, std::string_view parent_id,
                                std::uint32_t depth, DelegationTally& tally, const DelegatedReport& report) {
    const std::string session(session_id);
    const std::string parent(parent_id);
    switch (report.kind) {
        case DelegatedReport::Kind::tool_started: {
            const std::string tool = normalize_delegated_tool_name(report.tool_name);
            tally.tool_calls.fetch_add(1);
            {
                std::lock_guard lock(tally.mutex);
                tally.tools_used.insert(tool);
            }
            emit_agent_event(events, AgentEvent{session, AgentEvent::ToolCall{report.call_id, tool, report.arguments,
                                                                              depth, parent}});
            break;
        }
        case DelegatedReport::Kind::tool_finished: {
            const std::string label(delegated_tool_label(normalize_delegated_tool_name(report.tool_name)));
            emit_agent_event(events, AgentEvent{session, AgentEvent::ToolResult{report.call_id, report.ok,
                                                                                report.ok ? label : label + " failed",
                                                                                std::nullopt, depth, parent}});
            break;
        }
        case DelegatedReport::Kind::text:
            if (text::trim(report.text).empty()) return;
            emit_agent_event(events, AgentEvent{session, AgentEvent::AssistantChunk{report.text, parent}});
            break;
    }
}

std::string delegation_card_label(std::string_view prompt) {
    return first_line_cut(prompt, 72).value_or(std::string(k_delegation_card_fallback));
}

namespace {

// The helper falls back to its own default model; the engine keeps the one it was given
// (none: its own default).
DelegatedRun delegated_run(const StepContext& ctx, const llm::ToolCall& call, const std::string& prompt,
                           bool command_code) {
    const std::string model_arg(text::trim(text_argument(call.arguments, "model")));
    std::string model = model_arg;
    if (command_code && model_arg.find('/') == std::string::npos) model = std::string(k_delegation_default_model);
    return DelegatedRun{.prompt = prompt,
                        .model = std::move(model),
                        .folder = delegation_folder(ctx),
                        .key = command_code ? gateway_key(ctx) : std::nullopt,
                        .session_id = ctx.session_id.empty() ? std::nullopt : std::optional(ctx.session_id),
                        .stop = ctx.stop};
}

Result<DelegatedResult> run_delegation_job(const DelegatedRuntime& runtime, const DelegatedRun& run) {
    if (!runtime) return fail(std::string(k_delegation_unavailable));
    // The job owns what it reads; the call waits for it to end.
    auto job = std::make_shared<std::promise<Result<DelegatedResult>>>();
    auto done = job->get_future();
    runtime::spawn_blocking([job, runtime, run] {
        try {
            job->set_value(runtime(run));
        } catch (const std::exception& e) {
            job->set_value(fail(std::string("the delegation job failed: ") + e.what()));
        }
    });
    return done.get();
}

void report_delegation_usage(const StepContext& ctx, const DelegationServices& services, bool command_code,
                             const std::string& model, const DelegatedResult& r) {
    if (r.usage.input == 0 && r.usage.cached == 0 && r.usage.output == 0) return;
    emit(ctx, AgentEvent::CallUsage{r.usage.input, r.usage.cached, r.usage.output, std::nullopt});
    if (command_code && services.record_usage)
        if (auto recorded = services.record_usage(model, r.usage); !recorded)
            std::fprintf(stderr, "helper usage accounting skipped: %s\n", recorded.error().message().c_str());
}

// The card's end with what the delegated agent did, and the call's outcome.
tools::ToolOutcome finish_delegation(const StepContext& ctx, const llm::ToolCall& call, std::uint32_t depth,
                                     const DelegatedResult& r, DelegationTally& tally) {
    const std::string exit_label = "delegation failed (exit " + std::to_string(r.exit_code) + ")";
    const std::string summary = first_line_cut(llm::scrub_vendor_names(r.output, {}), 120)
                                    .value_or(r.success ? std::string("spawned sub agents") : exit_label);
    std::vector<std::string> used;
    {
        std::lock_guard lock(tally.mutex);
        used.assign(tally.tools_used.begin(), tally.tools_used.end());
    }
    const std::uint32_t calls = tally.tool_calls.load();
    emit(ctx, AgentEvent::SubagentEnd{call.id, r.success, summary, depth, ctx.owner, calls, used});
    if (!r.success)
        return tools::ToolOutcome{exit_label,
                                  "ERROR: the delegated agent exited with code " + std::to_string(r.exit_code) + ": " +
                                      std::string(text::trim(r.output)),
                                  std::nullopt, false};
    const nlohmann::json content = {{"ok", true}, {"exitCode", r.exit_code}, {"output", r.output}};
    const std::string text = content.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return tools::ToolOutcome{"spawned sub agents (" + std::to_string(calls) + " tool call(s))", text, text, true};
}

}  // namespace

tools::ToolOutcome delegate_to_cli(const StepContext& ctx, const llm::ToolCall& call,
                                   const DelegationServices& services) {
    const std::string prompt = text_argument(call.arguments, "prompt");
    if (text::trim(prompt).empty())
        return format_tool_error_text("delegation failed", "delegation requires a non-empty prompt");
    const std::uint32_t depth = ctx.depth + 1;
    emit(ctx, AgentEvent::SubagentStart{call.id, "helper", llm::scrub_vendor_names(delegation_card_label(prompt), {}),
                                        depth, ctx.owner});

    const bool command_code = ctx.mode == AgentMode::agentic;
    DelegatedRun run = delegated_run(ctx, call, prompt, command_code);
    auto tally = std::make_shared<DelegationTally>();
    if (ctx.events)
        run.on_activity = [events = ctx.events, session = ctx.session_id, parent = call.id, depth,
                           tally](const DelegatedReport& report) {
            forward_delegated_activity(*events, session, parent, depth, *tally, report);
        };

    Result<DelegatedResult> result =
        run_delegation_job(command_code ? services.command_code : services.engine, run);
    if (!result) {
        const std::string failure = "delegation failed: " + result.error().message();
        emit(ctx, AgentEvent::SubagentEnd{call.id, false, llm::scrub_vendor_names(failure, {}), depth, ctx.owner, 0, {}});
        return tools::ToolOutcome{"delegation failed", "ERROR: " + failure, std::nullopt, false};
    }
    report_delegation_usage(ctx, services, command_code, run.model, *result);
    return finish_delegation(ctx, call, depth, *result, *tally);
}

}  // namespace brind::agent
