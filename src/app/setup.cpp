#include "app/setup.hpp"
#include "agent/turn/agent_job.hpp"
#include "agent/prompt/context_sections.hpp"
#include "agent/events/event_emitter.hpp"
#include "agent/turn/run_hooks_builder.hpp"
#include "agent/run/run_registry.hpp"
#include "agent/step/tool_gate.hpp"
#include "agent/turn/turn_control.hpp"

#include "app/handover.hpp"
#include "app/host_commands.hpp"
#include "app/process_values.hpp"
#include "app/skill_services.hpp"
#include "app/startup_log.hpp"
#include "app/startup_notices.hpp"
#include "app/tray_menu.hpp"
#include "app/watchdogs.hpp"
#include "approval/chat_guard.hpp"
#include "approval/gate.hpp"
#include "bridge/session/session_records.hpp"
#include "bridge/session/preview_tools.hpp"
#include "chrome/chrome_commands.hpp"
#include "chrome/chrome_tools.hpp"
#include "chrome/commit_check.hpp"
#include "chrome/extension_ids.hpp"
#include "chrome/link.hpp"
#include "chrome/listener.hpp"
#include "chrome/registration.hpp"
#include "chrome/requests.hpp"
#include "desktop/dispatch/desktop_dispatch.hpp"
#include "desktop/control/desktop_env.hpp"
#include "desktop/display/input_leftovers.hpp"
#include "desktop/tools/desktop_screenshot.hpp"
#include "desktop/control/engagement.hpp"
#include "desktop/control/full_control.hpp"
#include "desktop/control/input_watch.hpp"
#include "desktop/display/wayland_control.hpp"
#include "docs/pdf_reader.hpp"
#include "llm/runtime_keys.hpp"
#include "media/generate_media.hpp"
#include "media/media_client.hpp"
#include "tools/files/chat_files.hpp"
#include "tools/catalogue/tool_catalogue.hpp"
#include "engine/engine_packages.hpp"
#include "engine/engine_services.hpp"
#include "jobs/background_jobs.hpp"
#include "jobs/battles.hpp"
#include "jobs/job_tools.hpp"
#include "jobs/terminal_programs.hpp"
#include "jobs/terminal_sessions.hpp"
#include "knowledge/builtin_catalogue.hpp"
#include "knowledge/memory_notes.hpp"
#include "knowledge/memory_prompt.hpp"
#include "knowledge/brain.hpp"
#include "knowledge/skill_tools.hpp"
#include "mcp/connector_call.hpp"
#include "mcp/connector_servers.hpp"
#include "mcp/connector_tools.hpp"
#include "mcp/connectors_file.hpp"
#include "mcp/live_servers.hpp"
#include "pane/tools/browser_tools.hpp"
#include "pane/headless/page_check.hpp"
#include "pane/headless/page_screenshot.hpp"
#include "pane/serve/expo_server.hpp"
#include "pane/view/pane_view.hpp"
#include "pane/serve/preview_server.hpp"
#include "platform/child_groups.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/files.hpp"
#include "platform/temp_files.hpp"
#include "search/page_reader.hpp"
#include "search/private_folder.hpp"
#include "search/search_fallbacks.hpp"
#include "search/web_search.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "state/paths.hpp"
#include "state/project_paths.hpp"
#include "state/project_prefs.hpp"
#include "state/settings.hpp"
#include "threads/chat_groups.hpp"
#include "threads/chat_folder.hpp"
#include "threads/group_files.hpp"
#include "threads/run_checkpoint.hpp"
#include "threads/thread_keys.hpp"
#include "tools/dispatch/dispatcher.hpp"
#include "tools/files/file_tools.hpp"
#include "tools/plan/full_power_tool.hpp"
#include "tools/commands/git_tools.hpp"
#include "tools/dispatch/leases.hpp"
#include "tools/plan/plan_tool.hpp"
#include "tools/commands/command_arms.hpp"
#include "tools/commands/project_checks.hpp"
#include "tools/commands/skill_save.hpp"
#include "tools/viewing/viewing_tools.hpp"
#include "usage/usage_book.hpp"
#include "usage/usage_files.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>

#include <unistd.h>

namespace brind::app {
namespace {

std::atomic<bool> g_watchdogs_started{false};

std::optional<std::filesystem::path> folder_of(const std::optional<std::string>& project) {
    if (!project || project->empty()) return std::nullopt;
    return std::filesystem::path(*project);
}

// The built-in skill files as the use_skill arm lists them for a folder save.
tools::BuiltinSkillFiles builtin_skill_files() {
    auto rows = std::make_shared<std::vector<tools::BuiltinSkillFile>>();
    for (const auto& row : knowledge::builtin_catalogue().files)
        rows->push_back({std::string(row.skill), std::string(row.path), std::string(row.content)});
    return rows;
}

// The built-in skill file at a relative path ("assets/x.mjs"), for the safe-command test.
std::optional<std::string> builtin_skill_file(std::string_view relative_path) {
    for (const auto& row : knowledge::builtin_catalogue().files)
        if (row.path == relative_path) return std::string(row.content);
    return std::nullopt;
}

// The chat path guard as the settings stand at this moment, and the question it answers: the
// class of secret a path holds, if any.
std::shared_ptr<const approval::ChatGuard> chat_guard_now(const state::AppState& state, const mcp::DataDir& data) {
    return std::make_shared<const approval::ChatGuard>(approval::build_chat_guard(state.settings->snapshot(), data));
}

std::function<std::optional<std::string>(std::string_view)> chat_path_blocker(
    std::shared_ptr<const approval::ChatGuard> guard) {
    return [guard = std::move(guard)](std::string_view path) -> std::optional<std::string> {
        if (auto found = approval::classify_chat_path(path, *guard)) return std::string(*found);
        return std::nullopt;
    };
}

// The web search and the page reader.
void fill_search_handlers(tools::ToolHandlers& handlers, const mcp::DataDir& data, std::shared_ptr<llm::RuntimeKeys> keys) {
    search::SearchProviders providers;
    search::fill_search_fallbacks(
        providers, search::search_fallback_options(search::user_cache_folder(state::app_identifier()), data));
    providers.account_key = [keys] { return keys->account_key(); };
    handlers.search.web_search = [providers](const nlohmann::json& args, const runtime::CancelToken& stop) {
        return search::web_search(providers, args, stop);
    };
    // PDFs found on the web are read by the same child process as the user's own.
    handlers.search.read_page = [](const nlohmann::json& args, const runtime::CancelToken& stop) {
        search::PageReaderServices services;
        services.read_pdf = [](std::string_view pdf) -> Result<search::PageText> {
            docs::PdfTextResult read = TRY(docs::read_pdf_text_in_child(pdf));
            return search::PageText{std::move(read.text), std::move(read.title),
                                    search::PageMeta{std::move(read.meta.authors), std::move(read.meta.date),
                                                     std::move(read.meta.site)}};
        };
        return search::read_page(services, args, stop);
    };
}

// Memory notes, the skills' block tools, and the service arms with the skill library.
void fill_skill_handlers(tools::ToolHandlers& handlers, const mcp::DataDir& data) {
    const auto skills = skill_tool_services(data);
    handlers.knowledge.remember = [data](const nlohmann::json& args, const std::optional<std::string>& project) {
        return knowledge::remember(args, data, folder_of(project));
    };
    handlers.knowledge.skill_tools = [skills](std::string_view name, const nlohmann::json& args,
                                              const std::optional<std::string>& project) {
        return knowledge::run_skill_block_tools(name, args, folder_of(project), *skills);
    };
    tools::SkillLibrary library{builtin_skill_files(), [skills](const nlohmann::json& args, const std::string& root,
                                                              const runtime::CancelToken& stop) {
                                    return knowledge::run_skill_block_tools("use_skill", args, folder_of(root), *skills,
                                                                            stop);
                                }};
    tools::CommandArmServices command_services;
    command_services.jobs = jobs::background_jobs_service();
    tools::set_service_arms(handlers, std::move(command_services), std::move(library), engine::delegation_agent());
}

// The chat's file tools and the user's Chrome, whose paths pass the chat path guard.
void fill_guarded_handlers(tools::ToolHandlers& handlers, const mcp::DataDir& data, std::shared_ptr<state::AppState> state) {
    // The chat's own file tools judge every path by a guard built for the call, from the
    // settings of that moment, as the chat path classifier of the commands does.
    tools::ChatFileServices chat_files;
    chat_files.guard = [state, data] {
        auto guard = chat_guard_now(*state, data);
        return tools::ChatFileGuard{guard->home, chat_path_blocker(guard)};
    };
    handlers.chat_files = [chat_files](const tools::ToolContext& ctx, std::string_view name, const nlohmann::json& args) {
        return tools::tool_chat_files(chat_files, ctx, name, args);
    };
    // The user's own Chrome: uploads pass the same chat path guard as the pane's.
    chrome::ChromeToolEnv chrome_tools;
    chrome_tools.path_classifier = [state, data] { return chat_path_blocker(chat_guard_now(*state, data)); };
    handlers.chrome = [chrome_tools](const tools::ToolContext& ctx, std::string_view name, const nlohmann::json& args) {
        return chrome::chrome_browser_tool(chrome_tools, ctx, name, args);
    };
}

// The handlers of the tool dispatcher, from the modules in this build. Each module fills its
// own member here as it lands; an empty one answers that its tools are not in this build.
tools::ToolHandlers tool_handlers(const mcp::DataDir& data, std::shared_ptr<llm::RuntimeKeys> keys,
                                  std::shared_ptr<const media::MediaService> media,
                                  std::shared_ptr<state::AppState> state) {
    tools::ToolHandlers handlers;
    handlers.media = [media](std::string_view name, const nlohmann::json& args, const std::optional<std::string>& project,
                             const runtime::CancelToken& stop) {
        return media::tool_generate_media(*media, name, args, project, stop);
    };
    fill_search_handlers(handlers, data, std::move(keys));
    handlers.update_plan = tools::tool_update_plan;
    handlers.request_full_power = tools::tool_request_full_power;
    handlers.files = tools::file_tool;
    handlers.connectors.call = [data](std::string_view name, const nlohmann::json& args) {
        return mcp::call_connector_tool(data, name, args);
    };
    handlers.connectors.describe = [data](std::string_view name) {
        auto target = mcp::find_connector_for_tool(data, name);
        return std::pair{std::move(target.connector), std::move(target.tool)};
    };
    handlers.git = tools::tool_git;
    handlers.project_check = [](const tools::ToolContext& ctx, std::string_view, const nlohmann::json& args) {
        return tools::tool_check_project(ctx, args);
    };
    fill_skill_handlers(handlers, data);
    handlers.viewing = tools::viewing_tool();
    handlers.knowledge_graph = [](const tools::ToolContext& ctx, const nlohmann::json& args) {
        return knowledge::tool_knowledge_graph(ctx.workspace_root, args);
    };
    fill_guarded_handlers(handlers, data, std::move(state));
    // The desktop's and the pane's are filled beside the services they need, in setup_app.
    return handlers;
}

// What the approval gate asks of the connectors, the project checks and the desktop.
approval::GateServices approval_services(const mcp::DataDir& data, const desktop::DesktopEnv& desktop) {
    approval::GateServices services;
    services.data_dir = data;
    // The refusal of the desktop tools and of the screenshot's desktop target while full
    // control is off or the desktop cannot give it.
    services.screen_refusal = [desktop](std::string_view tool, const nlohmann::json&) -> std::optional<std::string> {
        if (desktop::desktop_control_ready(desktop)) return std::nullopt;
        return std::string(tool == "take_screenshot" ? pane::k_preview_only_text : desktop::k_preview_only_desktop_text);
    };
    services.builtin_files = builtin_skill_file;
    services.connector_read_only = [](std::string_view name) { return mcp::connector_tool_is_read_only(name); };
    services.connector_name = [data](std::string_view name) -> std::optional<approval::ConnectorToolName> {
        auto target = mcp::find_connector_for_tool(data, name);
        return approval::ConnectorToolName{std::move(target.connector), std::move(target.tool)};
    };
    services.project_checks = [](const std::filesystem::path& folder) -> std::optional<std::vector<std::string>> {
        return tools::project_check_command_lines(folder);
    };
    services.chrome_commit_check = [](std::string_view session, std::string_view tool, const nlohmann::json& args,
                                      const runtime::CancelToken& stop) {
        return chrome::chrome_commit_check(session, tool, args, stop);
    };
    return services;
}

// What the prompt's context sections read of the chat groups and the running connectors.
agent::ContextServices prompt_context_services(const mcp::DataDir& data) {
    agent::ContextServices context;
    context.memory_block = [data](const std::optional<std::filesystem::path>& folder) {
        return knowledge::build_memory_prompt(data, folder);
    };
    auto entry_of = [](knowledge::SkillInfo info) {
        return agent::SkillEntry{std::move(info.name), std::move(info.description), std::move(info.scope),
                                 info.enabled, false, std::move(info.instructions)};
    };
    context.skill_entries = [data, entry_of](const std::optional<std::filesystem::path>& folder) {
        std::vector<agent::SkillEntry> out;
        for (auto& info : knowledge::list_skill_entries(data, folder)) out.push_back(entry_of(std::move(info)));
        return out;
    };
    context.find_skill = [data, entry_of](const std::optional<std::filesystem::path>& folder,
                                          std::string_view name) -> std::optional<agent::SkillEntry> {
        auto found = knowledge::find_skill_entry(data, folder, name);
        if (!found) return std::nullopt;
        return entry_of(std::move(*found));
    };
    // The motion-video skill's instructions; nothing while its text is empty.
    context.motion_instructions = []() -> std::optional<std::string> {
        for (auto& info : knowledge::builtin_skills(std::nullopt))
            if (info.name == knowledge::k_motion_skill && !info.instructions.empty()) return std::move(info.instructions);
        return std::nullopt;
    };
    context.chat_groups = [data] {
        std::vector<agent::ChatGroupRecord> out;
        if (!data) return out;
        const auto folder = threads::threads_dir(*data);
        if (!folder) return out;
        for (auto& group : threads::load_chat_groups(*folder))
            out.push_back({std::move(group.id), std::move(group.name), std::move(group.instructions)});
        return out;
    };
    context.chat_group_files = [data](std::string_view group_id) {
        std::vector<std::filesystem::path> out;
        if (!data) return out;
        const auto threads_folder = threads::threads_dir(*data);
        if (!threads_folder) return out;
        const auto folder = threads::chat_group_files_dir(*threads_folder, group_id);
        if (!folder) return out;
        for (const auto& file : threads::list_chat_group_files(*folder)) out.push_back(*folder / file.name);
        return out;
    };
    context.live_connector = [](std::string_view connector_id) -> std::optional<agent::LiveConnectorState> {
        const mcp::LiveServerHandle record = mcp::find_live_server(connector_id);
        if (!record) return std::nullopt;
        const mcp::LiveServerView view = mcp::view_of(*record);
        agent::LiveConnectorState state{view.state, {}};
        for (const auto& tool : view.tools) state.tool_names.push_back(tool.name);
        return state;
    };
    return context;
}

// The connected servers' tools for a turn's list, each with its name on the server.
std::vector<agent::ConnectorTool> live_connector_tools(const mcp::DataDir& data, agent::ConnectorOffer offer) {
    const mcp::ConnectorToolScope scope = offer == agent::ConnectorOffer::chat        ? mcp::ConnectorToolScope::chat
                                          : offer == agent::ConnectorOffer::read_only ? mcp::ConnectorToolScope::read_only
                                                                                      : mcp::ConnectorToolScope::all;
    std::vector<agent::ConnectorTool> tools;
    for (nlohmann::json& definition : mcp::connector_tool_definitions(data, scope)) {
        const std::string name = definition["function"].value("name", "");
        const auto live = mcp::find_live_mcp_tool(name);
        tools.push_back({std::move(definition), live ? live->entry.server_name : std::string()});
    }
    return tools;
}

// The brain's events reach the main window's page; without a window, nowhere.
knowledge::BrainEvents brain_events(shell::App* app) {
    if (!app) return {};
    return [app](const std::string& event, const std::string& payload) { app->emit_json_text(event, payload); };
}

// The tools of a turn: the dispatcher, the connectors' lookups, the approval gate, the page check
// of the finish gate and the delegation to coding agents.
void fill_hook_tool_parts(agent::RunHookParts& parts, const commands::Services& services, const mcp::DataDir& data) {
    parts.tools.dispatch = [dispatcher = services.tool_dispatcher](
                               const std::optional<tools::ToolContext>& env, std::string_view name,
                               const nlohmann::json& args, const runtime::CancelToken& stop) {
        return dispatcher->run_tool_with_lease(env, stop, name, args);
    };
    parts.tools.connectors.usable_in_chat = [data](std::string_view name) {
        return mcp::connector_tool_usable_in_chat(data, name);
    };
    parts.tools.connectors.tool_is_read_only = [](std::string_view name) { return mcp::connector_tool_is_read_only(name); };
    parts.tools.gate = agent::make_tool_gate(approval_services(data, desktop::desktop_env(services)));
    // The finish gate's look at the page the run wrote, in a headless browser.
    parts.check_app_page = [](const tools::ToolContext& env,
                              const runtime::CancelToken& stop) -> std::optional<agent::PageCheckResult> {
        auto report = pane::check_written_page(env.workspace_root, env.checkpoint_dir, env.session_id, stop);
        if (!report) return std::nullopt;
        return agent::PageCheckResult{std::move(report->page), std::move(report->problems)};
    };
    parts.tools.delegation = engine::delegation_services(engine::EngineWiring{
        .app = services.app,
        .data_dir = services.data_dir,
        .record_usage = [book = services.usage](std::string_view model, const llm::TokenUsage& u) -> Result<void> {
            if (!book) return {};
            return book->record_call_usage(model, usage::CallCounts{u.input, u.output, u.cached}, false, false);
        }});
}

// The hooks of every turn: the executor reaches the dispatcher and the connectors here.
agent::RunHooks run_hooks(const commands::Services& services, const mcp::DataDir& data) {
    agent::RunHookParts parts;
    fill_hook_tool_parts(parts, services, data);
    parts.context = prompt_context_services(data);
    parts.context.graph_tools_ready = knowledge::brain_tools_ready;
    parts.context.graph_json_path = [](const std::filesystem::path& project) {
        return knowledge::project_graph_json_path(project.string()).value_or(std::filesystem::path());
    };
    parts.context.refresh_graph = [app = services.app](const std::filesystem::path& project) {
        knowledge::start_automatic_graph_build(brain_events(app), project.string());
    };
    parts.tools.ask.save_memory_note = [data](const std::string& note,
                                              const std::optional<std::filesystem::path>& folder) {
        auto file = knowledge::memory_file_path(folder ? "project" : "personal", data, folder);
        return file && knowledge::save_memory_note(*file, note).has_value();
    };
    parts.context.data_dir = services.data_dir;
    parts.turn_tools.lookups = parts.tools.connectors;
    parts.turn_tools.dispatcher = services.tool_dispatcher;
    parts.turn_tools.connector_tools = [data](agent::ConnectorOffer offer) { return live_connector_tools(data, offer); };
    // The media tools offer the studio's models from the catalogue the media module caches.
    auto media_models = std::make_shared<tools::MediaModelSource>();
    if (services.media)
        media_models->install([media = services.media] { return media::cached_studio_catalogue(*media); });
    parts.turn_tools.media = std::move(media_models);
    parts.record_usage = [book = services.usage](std::string_view model, const llm::TokenUsage& counts, bool doubled,
                                                 bool halved) {
        return book->record_call_usage(model, usage::CallCounts{counts.input, counts.output, counts.cached}, doubled,
                                       halved);
    };
    parts.chrome.link_connected = chrome::chrome_link_connected;
    parts.chrome.extension_installed = chrome::is_extension_installed;
    agent::RunHooks hooks = agent::build_run_hooks(std::move(parts));
    hooks.chat_connector_tool_count = [data](const agent::TurnFacts&) {
        return mcp::live_connector_tool_count(data, mcp::ConnectorToolScope::chat);
    };
    // A turn offers full control only where it is on and the desktop can give it.
    hooks.full_control_available = [desktop = desktop::desktop_env(services)] {
        return desktop::desktop_control_ready(desktop);
    };
    hooks.stop_key_label = [] { return desktop::stop_key_label(); };
    return hooks;
}

// What a stop and a run's end do to the desktop.
std::shared_ptr<const agent::DesktopHandback> desktop_handback(const desktop::DesktopEnv& desktop) {
    auto handback = std::make_shared<agent::DesktopHandback>();
    handback->other_chat_using_desktop = [](const std::string& session) { return tools::desktop_lease_busy(session); };
    handback->restore_after_computer_use = [desktop] { desktop::restore_after_computer_use(desktop); };
    return handback;
}

// The desktop's environment with what set-up alone can give it: the runs to stop, the start-up
// log and the browser pane's starter of the Escape watch. `services` lives as long as the program.
desktop::DesktopEnv full_desktop_env(const commands::Services& services) {
    desktop::DesktopEnv env = desktop::desktop_env(services);
    env.stop_all_runs = [runs = services.runs] {
        if (runs) runs->stop_all_runs();
    };
    env.startup_log = [](std::string_view line) { startup_log(line); };
    env.start_input_watch = [&services] { pane::start_input_watch(pane::pane_env(services, startup_log)); };
    return desktop::with_change_test(std::move(env));
}

// Start-up's look at full control: a first "not ready" may only mean that a set-up has just
// begun, so the check is asked once more before the log says so.
void check_full_control_at_start(const commands::Services& services) {
    const state::AppState& state = *services.state;
    if (!state.settings->snapshot().full_control) return;
    if (!desktop::wayland_control_note()) {
        desktop::start_computer_use_frame(full_desktop_env(services));
        return;
    }
    if (auto note = desktop::wayland_control_note()) {
        startup_log("full control: not available here (" + *note + ")");
        return;
    }
    // FIXME: the hand-over order starts control_handoff_helper here.
}

// Runs one step, and while the start-up log is on notes how long it took:
// "[startup] arrived +{ms}ms  {step}: {elapsed}".
template <typename F>
auto timed(std::string_view step, F&& body) {
    if (std::getenv("BRIND_STARTUP_LOG") == nullptr) return body();
    auto start = std::chrono::steady_clock::now();
    auto result = body();
    auto elapsed = std::chrono::steady_clock::now() - start;
    std::string message(step);
    message += ": ";
    message += runtime::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    startup_log(message);
    return result;
}

// The data folder, decided once for the whole process so that every load here and every
// save later meet in the same folder; nothing when it cannot be created.
std::optional<std::filesystem::path> decide_data_folder() {
    std::filesystem::path dir = state::fix_app_data_dir();
    std::error_code ec;
    // The user's own (0700) from its mkdir on, and closed to others where an older copy left it open.
    (void)files::make_private_folder(dir);
    if (!std::filesystem::is_directory(dir, ec)) {
        startup_log("setup: no data folder at " + state::path_display_text(dir));
        return std::nullopt;
    }
    return dir;
}

// What earlier runs left behind: the temporary files that killed writers' journals name (and
// the keys, buttons and spare keycodes a killed process held on the X server), and the undo
// records of chats that no longer exist. From here on this process keeps a journal
// of its own temporary files.
void clean_up_after_earlier_runs(const std::filesystem::path& data) {
    const std::filesystem::path journals = data / files::k_temp_journal_folder;
    if (auto removed = files::remove_journaled_leftovers(journals, desktop::release_journaled_input);
        !removed.empty())
        startup_log("setup: removed " + std::to_string(removed.size()) + " leftover temporary files");
    static std::unique_ptr<files::TempJournal> journal;  // for the life of the process
    if (!journal) {
        auto opened = files::TempJournal::open(journals);
        if (opened) journal = std::move(*opened);
        else startup_log("setup: no temporary-file journal: " + opened.error().long_form());
    }
    // The agents and engine runs of a killed run: their groups' leftovers end here.
    if (const std::size_t ended = process::end_journaled_groups(journals))
        startup_log("setup: ended " + std::to_string(ended) + " processes an earlier run left running");
    if (auto opened = process::open_group_journal(journals); !opened)
        startup_log("setup: no child-group journal: " + opened.error().long_form());
    // Only when the chats can be listed: an unreadable folder says nothing about which are gone.
    const auto threads = threads::threads_dir(data);
    const auto chats = threads ? threads::stored_chat_ids(*threads) : Result<std::set<std::string>>(fail("no threads folder"));
    if (!chats) return;
    const auto gone = threads::discard_checkpoints_except(threads::checkpoints_dir(data),
                                                          [&](std::string_view s) { return chats->contains(std::string(s)); });
    if (!gone.empty()) startup_log("setup: removed the undo records of " + std::to_string(gone.size()) + " deleted chats");
}

// Keys the user hands over for this run only: one store for every reader.
void wire_keys_and_media(commands::Services& services) {
    if (!services.runtime_keys) services.runtime_keys = std::make_shared<llm::RuntimeKeys>();
    // The hosted media function takes the account key from that store; each change of the key
    // refreshes (or, with no key, empties) the studio catalogue.
    if (!services.media) {
        auto media = std::make_shared<media::MediaService>();
        media->keys = services.runtime_keys;
        services.media = std::move(media);
    }
    services.account_key_changed = [media = services.media] { media::refresh_media_catalogue(*media); };
}

// The stored settings, or fresh ones without a data folder; a damaged file is kept aside and
// named in a notice at start.
state::Settings load_startup_settings(commands::Services& services, const std::optional<std::filesystem::path>& data) {
    // 3.
    if (!services.startup_notices) services.startup_notices = std::make_shared<StartupNotices>();
    std::optional<std::filesystem::path> damaged_copy;
    state::Settings settings = timed("setup: load_settings", [&] {
        return data ? state::load_settings_file(*data, &damaged_copy) : state::fresh_settings();
    });
    if (damaged_copy)
        services.startup_notices->add({std::string(k_settings_damaged_notice), settings_damaged_text(*damaged_copy)});
    return settings;
}

// What else the data folder holds: project preferences, the brain's installation and the
// connectors, whose enabled servers start here.
void load_data_folder_parts(const std::optional<std::filesystem::path>& data) {
    if (data) {
        // 5. Project preferences (a damaged file is kept aside, never written over).
        if (auto loaded = state::load_project_prefs(data); !loaded) {
            std::string line = "project preferences: " + loaded.error().long_form() + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
        // 6. Memory notes, skills and custom modes keep their files in the data folder, which
        // they take from the services (the tools' and the prompt's from the handlers below).
        // 7.
        // An installation an earlier run made counts only while it is the tool we ship.
        knowledge::set_brain_root(*data / "brain");
        knowledge::recognise_brain_install(knowledge::bundled_graph_tool_path());
        // 8.
        mcp::seed_default_connectors(data);
        // 9. Each enabled connector's server starts on a thread of its own.
        mcp::start_enabled_connectors(data);
    } else {
        state::load_project_prefs(std::nullopt);
    }
}

// The state every command reads, from the settings and the stored usage, with the usage book.
void create_app_state(commands::Services& services, const std::optional<std::filesystem::path>& data,
                      state::Settings settings) {
    // 10.
    auto open_project = state::OpenProject::initial(settings);
    // 11.
    auto usage_entries = timed("setup: load_usage", [&] { return usage::load_usage_entries(data, std::nullopt); });
    // 12.
    services.state = state::AppState::create(std::move(settings), std::move(open_project), std::move(usage_entries));
    services.usage = std::make_shared<usage::UsageBook>(services.state->usage, data);
    services.record_call_usage = [book = services.usage](std::string_view model, std::uint64_t input,
                                                         std::uint64_t output, std::uint64_t cached) {
        return book->record_call_usage(model, usage::CallCounts{input, output, cached}, false, false);
    };
}

// Agent events reach window "main" through one emitter for the whole process. The services
// are never destroyed: detached turns may still be winding down at exit.
void wire_agent_events(shell::App& app, commands::Services& services, const std::optional<std::filesystem::path>& data) {
    services.runs = std::make_shared<agent::RunRegistry>();
    services.turn_running = [](const std::string& session) { return agent::turn_job_running(session); };
    services.events = std::make_shared<agent::EventEmitter>(agent::main_window_sink(app));
    // Bridged chats speak through the same emitter; their window and usage events go to the
    // main window.
    services.bridge = bridge::make_bridge_services(
        services.events, [&app](const std::string& event, const nlohmann::json& payload) { app.emit(event, payload); });
    services.chat_path_classifier = [state = services.state, data] { return chat_path_blocker(chat_guard_now(*state, data)); };
}

// The Escape watch hands the desktop back with every run told to stop; the browser pane
// starts it on its own thread.
void wire_input_watch(commands::Services& services) {
    desktop::DesktopEnv watch = desktop::desktop_env(services);
    watch.stop_all_runs = [runs = services.runs] { runs->stop_all_runs(); };
    watch.startup_log = [](std::string_view line) { startup_log(line); };
    desktop::set_user_stop_env(watch);
    services.run_input_watch = [watch](const shell::AppHandle& app) { desktop::run_input_watch(watch, app); };
}

// The screenshot's desktop target is the desktop's own picture of the screens; the Escape
// watch it engages is the one the browser pane starts.
tools::ContextArgsTool screenshot_handler(const commands::Services& services, pane::PaneToolEnv pane_tools) {
    pane::PageScreenshotEnv screenshot;
    screenshot.pane = std::move(pane_tools);
    screenshot.full_control_ready = [desktop = desktop::desktop_env(services)] {
        return desktop::desktop_control_ready(desktop);
    };
    {
        const desktop::DesktopEnv pictures = full_desktop_env(services);
        screenshot.capture_desktop = [pictures](const tools::ToolContext& ctx, const nlohmann::json& args,
                                                std::uint64_t width) {
            return desktop::capture_desktop_for_tool(pictures, ctx, args, width);
        };
    }
    return [screenshot = std::move(screenshot)](const tools::ToolContext& ctx, const nlohmann::json& args) {
        return pane::tool_take_screenshot(screenshot, ctx, args);
    };
}

// The tool dispatcher of every turn: the modules' handlers with the pane's and the desktop's,
// which need the services.
void build_tool_dispatcher(commands::Services& services, const std::optional<std::filesystem::path>& data) {
    tools::ToolHandlers handlers = tool_handlers(data, services.runtime_keys, services.media, services.state);
    // The pane's tools: each call brings its own window and stop flag.
    pane::PaneToolEnv pane_tools{pane::pane_env(services, startup_log), services.chat_path_classifier};
    handlers.pane = pane::pane_tool_handlers(pane_tools);
    handlers.take_screenshot = screenshot_handler(services, std::move(pane_tools));
    handlers.desktop.tool = [desktop = full_desktop_env(services)](const tools::ToolContext& ctx,
                                                                   std::string_view name, const nlohmann::json& args) {
        return desktop::dispatch_desktop_tool(desktop, ctx, name, args);
    };
    handlers.desktop.restore_after_computer_use = [desktop = desktop::desktop_env(services)](
                                                      const tools::ToolContext&) {
        desktop::restore_after_computer_use(desktop);
    };
    services.tool_dispatcher = std::make_shared<const tools::ToolDispatcher>(std::move(handlers));
}

// The desktop hand-back, the pane as the helper server and the window see it, the terminals
// and the hooks of every turn.
void wire_pane_terminals_and_hooks(shell::App& app, commands::Services& services,
                                   const std::optional<std::filesystem::path>& data) {
    services.desktop = desktop_handback(desktop::desktop_env(services));
    // The helper server's preview tools work in the browser pane and reach the page through
    // the bridge's named events.
    services.bridge->pane = std::make_shared<const pane::PaneEnv>(pane::pane_env(services, startup_log));
    bridge::set_preview_services(services.bridge);
    services.close_pane_browser = [&services](shell::App&) {
        pane::close_pane_browser(pane::pane_env(services, startup_log));
    };
    services.terminals = jobs::make_terminal_host(
        [&app](const std::string& event, const std::string& payload) { app.emit_json_text(event, payload); });
    // The login shell's PATH is learned off the main thread, so the first terminal seldom waits.
    jobs::start_login_shell_path_probe();
    services.run_hooks = std::make_shared<const agent::RunHooks>(run_hooks(services, data));
}

// 13-18. The preview file server of the open project and the battles' sides.
void start_preview_file_server(const commands::Services& services) {
    pane::PreviewServerConfig preview;
    preview.local_root = [state = services.state] { return state::current_root(*state); };
    // A host "battle-{id}-{side}.localhost" serves that side's copy of the battle; the
    // folder already holds the battle's prefix.
    preview.battle_side = [](std::string_view host) -> std::optional<pane::BattleSide> {
        auto folder = jobs::battle_side_folder(host);
        if (!folder) return std::nullopt;
        return pane::BattleSide{.side_folder = std::move(*folder), .prefix = {}};
    };
    preview.scene_player_page = shell::embedded_asset(pane::k_scene_player_asset).value_or("");
    if (auto port = pane::start_preview_server(std::move(preview)); port) {
        startup_log("preview server: 127.0.0.1:" + std::to_string(*port));
    } else {
        std::fprintf(stderr, "preview server could not start: %s\n", port.error().long_form().c_str());
    }
}

// The Chrome link: its events go to window "main"; the listener and the host registration
// run on threads of their own, and nothing here waits for them.
void start_chrome_link(shell::App& app, commands::Services& services, const std::optional<std::filesystem::path>& data) {
    if (!services.chrome_open) {
        auto open = std::make_shared<chrome::ChromeOpenSettings>();
        open->open_in_browser = [](std::string_view url) { return open_url_in_browser(url); };
        services.chrome_open = std::move(open);
    }
    chrome::store_chrome_events(
        [&app](const std::string& event, const nlohmann::json& payload) { app.emit(event, payload); });
    // Kept for the life of the process and never torn down at exit, while hosts may still talk.
    static const auto* chrome_listener = new std::shared_ptr<chrome::ChromeListener>(chrome::serve_chrome_socket(
        {data.value_or(state::app_data_dir()), startup_log, chrome::built_in_extension_ids()}));
    (void)chrome_listener;
    std::thread(chrome::register_chrome_host_at_startup).detach();
}

// 21-28. The watchers, the engine's packages, the brain, the watchdogs and the window.
void start_watchers_and_window(shell::App& app, commands::Services& services,
                               const std::optional<std::filesystem::path>& data) {
    // 21-24.
    const StartValues& start = start_values(services);
    start_show_window_watcher(app, services);
    engine::start_default_engine_packages(engine::prepare_engine_folder(*services.state),
                                          [](const std::vector<std::string>& installed) {
                                              if (installed.empty()) return;
                                              std::string joined;
                                              for (const auto& source : installed)
                                                  joined += (joined.empty() ? "" : ", ") + source;
                                              startup_log("setup: installed engine packages: " + joined);
                                          });
    if (data && !knowledge::brain_tools_ready())
        knowledge::start_brain_setup(brain_events(&app), knowledge::bundled_graph_tool_path(),
                                     knowledge::k_brain_setup_delay);
    start_quit_for_update_watcher(app, services, static_cast<std::uint32_t>(getpid()), runtime::clock().wall_ms());
    // 25-27. Once per process.
    if (!g_watchdogs_started.exchange(true)) {
        consume_restart_note(services.data_dir);
        start_main_thread_watchdog(app, services);
        start_ui_watchdog(app, services);
    }
    // 28. Also when started in the tray: without a tray shown, the window must come up.
    start_show_main_window_later(app, start, services.data_dir);
}

}  // namespace

Result<void> run_setup(shell::App& app, commands::Services& services) {
    // 1.
    startup_log("setup: begin");
    // 2. The handle later steps and the commands use.
    services.app = &app;

    // 4. The data folder; without it the steps that need files are skipped.
    const std::optional<std::filesystem::path> data = decide_data_folder();
    if (data) clean_up_after_earlier_runs(*data);
    services.data_dir = data;

    wire_keys_and_media(services);
    state::Settings settings = load_startup_settings(services, data);
    load_data_folder_parts(data);
    create_app_state(services, data, std::move(settings));
    wire_agent_events(app, services, data);
    wire_input_watch(services);
    build_tool_dispatcher(services, data);
    wire_pane_terminals_and_hooks(app, services, data);
    start_preview_file_server(services);
    // Battles do not outlive the program: what an earlier run left goes, on a thread.
    jobs::start_battle_cleanup();
    start_chrome_link(app, services, data);
    // 17. A pointer an earlier run left hidden comes back.
    desktop::restore_hidden_cursor(data);
    // 18.
    check_full_control_at_start(services);
    // 19.
    startup_log("setup: done");
    // 20. A desktop without a tray (or without the icon) is no reason to stop.
    if (!app.config().icon_name.empty()) {
        if (auto tray = build_tray(app); !tray) startup_log("tray: " + tray.error().long_form());
    }
    startup_log("single instance: no window to wave messages through");
    start_watchers_and_window(app, services, data);
    return {};
}

void run_exit_steps(shell::App&, const commands::Services& services) {
    desktop::restore_after_computer_use(desktop::desktop_env(services));
    mcp::stop_all_connector_servers();
    jobs::end_all_background_jobs();
    jobs::close_all_terminals();
    pane::stop_expo_server();
    // Computer use, background jobs, terminals and the mobile-project preview end their own
    // children; whatever else the program started
    // through the process layer for the life of the program ends here with its group.
    process::end_children_at_exit();
}

void handle_run_event(shell::App& app, const commands::Services& services, shell::RunEvent event) {
    switch (event) {
        case shell::RunEvent::ready:
            startup_log("run: event loop ready");
            break;
        case shell::RunEvent::exit_requested:
            break;
        case shell::RunEvent::exit:
            run_exit_steps(app, services);
            startup_log("run: exit");
            break;
    }
}

void on_page_load(shell::App& app, const commands::Services& services, const std::string& label,
                  const std::string& uri, bool finished) {
    handle_page_load(app, services, label, uri, finished);
}

}  // namespace brind::app
