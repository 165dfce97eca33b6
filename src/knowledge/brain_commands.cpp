#include <nlohmann/json.hpp>

#include "commands/deferred.hpp"
#include "commands/dispatcher.hpp"
#include "knowledge/brain.hpp"
#include "knowledge/knowledge_commands.hpp"
#include "shell/shell.hpp"

namespace brind::knowledge {

namespace {

using commands::CommandContext;
using commands::field;
using BrainValue = nlohmann::ordered_json;

struct BrainProjectArgs {
    std::string project;
    static constexpr auto fields = std::tuple{field("project", &BrainProjectArgs::project)};
};
struct BrainFileArgs {
    std::string project, path;
    static constexpr auto fields =
        std::tuple{field("project", &BrainFileArgs::project), field("path", &BrainFileArgs::path)};
};

// Events of the brain reach the page of the main window; without a window, nowhere.
BrainEvents events_of(const CommandContext& ctx) {
    shell::App* app = ctx.services().app;
    if (!app) return {};
    return [app](const std::string& event, const std::string& payload) { app->emit_json_text(event, payload); };
}

}  // namespace

void register_brain_commands(commands::Dispatcher::Registrar& r) {
    r.add<commands::NoArgs>("brain_status", [](const CommandContext&, const commands::NoArgs&) -> Result<BrainValue> {
        return BrainValue::parse(brain_status_json(brain_status_snapshot()));
    });
    r.add<commands::NoArgs>("brain_prepare", [](const CommandContext& ctx, const commands::NoArgs&) -> Result<BrainValue> {
        start_brain_setup(events_of(ctx), bundled_graph_tool_path(), std::chrono::milliseconds(0));
        return BrainValue(nullptr);
    });
    r.add<BrainProjectArgs>("brain_build", [](const CommandContext& ctx, const BrainProjectArgs& a) {
        return commands::settle_from_blocking_job(ctx, [a, events = events_of(ctx)]() -> Result<BrainValue> {
            TRY(start_project_graph_build(events, a.project));
            return BrainValue(nullptr);
        });
    });
    r.add<BrainProjectArgs>("brain_graph_status", [](const CommandContext& ctx, const BrainProjectArgs& a) {
        return commands::settle_from_blocking_job(ctx, [a]() -> Result<BrainValue> {
            return BrainValue::parse(brain_graph_json(project_graph_status(a.project)));
        });
    });
    // Only the outermost text of a read failure: the page shows it as it stands.
    r.add<BrainProjectArgs>("brain_view", [](const CommandContext& ctx, const BrainProjectArgs& a) {
        return commands::settle_from_blocking_job(ctx, [a]() -> Result<BrainValue> {
            auto graph = read_project_graph(a.project);
            if (!graph) return fail(graph.error().message());
            return graph_view(**graph);
        });
    });
    r.add<BrainFileArgs>("brain_file", [](const CommandContext& ctx, const BrainFileArgs& a) {
        return commands::settle_from_blocking_job(ctx, [a]() -> Result<BrainValue> {
            auto graph = read_project_graph(a.project);
            if (!graph) return fail(graph.error().message());
            return file_graph(**graph, a.path);
        });
    });
}

}  // namespace brind::knowledge
