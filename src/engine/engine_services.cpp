#include "engine/engine_services.hpp"

#include "commands/deferred.hpp"
#include "commands/dispatcher.hpp"
#include "engine/command_code.hpp"
#include "engine/engine_agent.hpp"
#include "engine/engine_packages.hpp"
#include "platform/text.hpp"
#include "shell/shell.hpp"
#include "state/project_paths.hpp"

namespace brind::engine {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

llm::TokenUsage usage_of(const TokenUsage& u) { return llm::TokenUsage{u.input, u.output, u.cache}; }

agent::DelegatedReport report_of(const DelegateEvent& event) {
    agent::DelegatedReport report;
    std::visit(
        [&](const auto& body) {
            using Body = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<Body, DelegateEvent::ToolStart>) {
                report = {agent::DelegatedReport::Kind::tool_started, body.id, body.name, body.input, false, {}};
            } else if constexpr (std::is_same_v<Body, DelegateEvent::ToolEnd>) {
                report = {agent::DelegatedReport::Kind::tool_finished, body.id, body.name, nullptr, body.ok, {}};
            } else {
                report = {agent::DelegatedReport::Kind::text, {}, {}, nullptr, false, body.text};
            }
        },
        event.body);
    return report;
}

EventObserver observer_of(const agent::DelegatedRun& run) {
    if (!run.on_activity) return {};
    return [on_activity = run.on_activity](const DelegateEvent& event) { on_activity(report_of(event)); };
}

agent::DelegatedResult delegated_result(const EngineOutput& out) {
    return agent::DelegatedResult{out.output, out.code, out.success, usage_of(out.usage)};
}

LineObserver sink_observer(const tools::ToolContext& ctx) {
    if (!ctx.output_sink) return nullptr;
    return std::make_shared<const std::function<void(std::string_view, std::string_view)>>(
        [sink = ctx.output_sink](std::string_view stream, std::string_view line) { (*sink)(stream, line); });
}

struct SourceArgs {
    std::string source;
    static constexpr auto fields = std::tuple{commands::field("source", &SourceArgs::source)};
};
struct SourcesArgs {
    std::vector<std::string> sources;
    static constexpr auto fields = std::tuple{commands::field("sources", &SourcesArgs::sources)};
};

// The folder first, on the calling worker (a quick settings read); the engine work then runs
// on the blocking pool and settles the reply from there.
template <typename Work>
Result<ordered_json> engine_job(const commands::CommandContext& ctx, Work work) {
    auto state = TRY(commands::app_state(ctx));
    const fs::path folder = prepare_engine_folder(*state);
    return commands::settle_from_blocking_job(ctx, [folder, work]() -> Result<ordered_json> { return work(folder); });
}

}  // namespace

UiEmitter app_emitter(shell::App* app) {
    if (!app) return {};
    return [app](const std::string& event, const nlohmann::json& payload) { app->emit(event, payload); };
}

fs::path helper_install_prefix(const std::optional<fs::path>& data_dir) {
    if (!data_dir || data_dir->empty()) return {};
    return *data_dir / "engine" / "npm";
}

agent::DelegationServices delegation_services(const EngineWiring& wiring) {
    agent::DelegationServices services;
    services.engine = [emit = app_emitter(wiring.app)](const agent::DelegatedRun& run) -> Result<agent::DelegatedResult> {
        EngineAgentRequest request{
            .prompt = run.prompt,
            .model = run.model.empty() ? std::nullopt : std::optional(run.model),
            .folder = run.folder,
            .session_id = run.session_id,
            .stop = run.stop,
            .line_observer = nullptr,
            .event_observer = observer_of(run),
            .emit = emit,
        };
        return delegated_result(TRY(run_engine_agent(request)));
    };
    services.command_code = [prefix = helper_install_prefix(wiring.data_dir),
                             record = wiring.record_usage](const agent::DelegatedRun& run) -> Result<agent::DelegatedResult> {
        HelperRequest request{.prompt = run.prompt,
                              .model = run.model.empty() ? std::nullopt : std::optional(run.model),
                              .key = run.key,
                              .folder = run.folder,
                              .cancel = run.stop,
                              .stderr_observer = nullptr,
                              .event_observer = observer_of(run)};
        HelperResult result = run_command_code_helper(request, HelperOptions{.install_prefix = prefix});
        if (result) return delegated_result(*result);
        // A stopped run still spent tokens: they are booked before the error goes back.
        if (result.error().usage && record) {
            const TokenUsage& u = *result.error().usage;
            if (u.input || u.output || u.cache) (void)record(run.model, usage_of(u));
        }
        return fail(result.error().message);
    };
    services.record_usage = wiring.record_usage;
    return services;
}

Result<void> check_agent_install_source(std::string_view source) {
    const std::string normalized = TRY(normalize_package_source(source));
    if (!normalized.starts_with("npm:")) return fail(std::string(k_npm_only));
    // "npm:" followed by a path or an address is not a registry package either.
    const std::string_view name = std::string_view(normalized).substr(4);
    if (name.starts_with('.') || name.starts_with('/') || name.starts_with('~') ||
        name.find("://") != std::string_view::npos || name.starts_with("git+") || name.starts_with("file:"))
        return fail(std::string(k_npm_only));
    return {};
}

tools::DelegationAgent delegation_agent() {
    tools::DelegationAgent agent;
    agent.run = [](const tools::ToolContext& ctx, std::string_view prompt,
                   std::optional<std::string> model) -> Result<tools::DelegationRun> {
        EngineAgentRequest request{.prompt = std::string(prompt),
                                   .model = std::move(model),
                                   .folder = ctx.workspace_root,
                                   .session_id = ctx.session_id.empty() ? std::nullopt : std::optional(ctx.session_id),
                                   .stop = ctx.stop,
                                   .line_observer = sink_observer(ctx),
                                   .event_observer = {},
                                   .emit = app_emitter(ctx.app)};
        const EngineOutput out = TRY(run_engine_agent(request));
        return tools::DelegationRun{out.output, out.code, out.success};
    };
    agent.status = [](const std::string& root) -> Result<tools::DelegationStatus> {
        EngineStatus s = engine_status(existing_directory(root));
        tools::DelegationStatus out{s.installed, s.version, s.binary, {}, s.error};
        for (auto& p : s.packages) out.packages.push_back({p.source, p.name, p.path, p.filtered});
        return out;
    };
    agent.install = [](std::string_view source, const std::string& root) -> Result<std::string> {
        TRY(check_agent_install_source(source));
        return install_engine_package(source, existing_directory(root));
    };
    return agent;
}

fs::path prepare_engine_folder(const state::AppState& state) {
    const fs::path folder = state::current_root(state);
    std::error_code ec;
    if (!folder.empty() && !fs::exists(folder, ec)) fs::create_directories(folder, ec);
    return existing_directory(folder);
}

void register_engine_commands(commands::Dispatcher& dispatcher) {
    auto r = dispatcher.registrar(k_engine_module);
    r.add<commands::NoArgs>("pi_status", [](const commands::CommandContext& ctx, const commands::NoArgs&) {
        return engine_job(ctx, [](const fs::path& folder) -> Result<ordered_json> {
            return status_json(engine_status(folder));
        });
    });
    r.add<commands::NoArgs>("pi_catalog", [](const commands::CommandContext&, const commands::NoArgs&)
                                              -> Result<ordered_json> { return catalogue_json(); });
    r.add<SourceArgs>("pi_install_package", [](const commands::CommandContext& ctx, const SourceArgs& a) {
        return engine_job(ctx, [source = a.source](const fs::path& folder) -> Result<ordered_json> {
            return ordered_json(TRY(install_engine_package(source, folder)));
        });
    });
    r.add<SourcesArgs>("pi_install_many", [](const commands::CommandContext& ctx, const SourcesArgs& a) {
        return engine_job(ctx, [sources = a.sources](const fs::path& folder) -> Result<ordered_json> {
            return install_engine_packages(sources, folder);
        });
    });
    r.add<SourceArgs>("pi_remove_package", [](const commands::CommandContext& ctx, const SourceArgs& a) {
        return engine_job(ctx, [source = a.source](const fs::path& folder) -> Result<ordered_json> {
            return ordered_json(TRY(remove_engine_package(source, folder)));
        });
    });
}

}  // namespace brind::engine
