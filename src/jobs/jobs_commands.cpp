#include "jobs/jobs_commands.hpp"

#include <cstdint>
#include <string>

#include "commands/deferred.hpp"
#include "commands/dispatcher.hpp"
#include "jobs/battles.hpp"
#include "jobs/cli_transcript.hpp"
#include "jobs/terminal_sessions.hpp"
#include "state/app_state.hpp"

namespace brind::jobs {
namespace {

using commands::CommandContext;
using commands::field;
using Value = nlohmann::ordered_json;

struct IdArgs {
    std::uint32_t id = 0;
    static constexpr auto fields = std::tuple{field("id", &IdArgs::id)};
};
struct WriteArgs {
    std::uint32_t id = 0;
    std::string data;
    static constexpr auto fields = std::tuple{field("id", &WriteArgs::id), field("data", &WriteArgs::data)};
};
struct ResizeArgs {
    std::uint32_t id = 0;
    std::uint16_t cols = 0, rows = 0;
    static constexpr auto fields =
        std::tuple{field("id", &ResizeArgs::id), field("cols", &ResizeArgs::cols), field("rows", &ResizeArgs::rows)};
};
struct BattleArgs {
    std::string id;
    static constexpr auto fields = std::tuple{field("id", &BattleArgs::id)};
};
struct KeepArgs {
    std::string id;
    std::string winner;
    static constexpr auto fields = std::tuple{field("id", &KeepArgs::id), field("winner", &KeepArgs::winner)};
};
struct ShellArgs {
    std::string shell;
    static constexpr auto fields = std::tuple{field("shell", &ShellArgs::shell)};
};

std::optional<std::filesystem::path> open_project(const CommandContext& ctx) {
    if (!ctx.services().state) return std::nullopt;
    return ctx.services().state->project->path();
}

Result<Value> null_or(Result<void> done) {
    if (!done) return fail(std::move(done).error());
    return Value(nullptr);
}

void register_battle_commands(commands::Dispatcher::Registrar& r) {
    r.add<commands::NoArgs>("battle_start", [](const CommandContext& ctx, const commands::NoArgs&) -> Result<Value> {
        const auto project = open_project(ctx);
        std::error_code ec;
        if (!project || !std::filesystem::is_directory(*project, ec)) return fail(std::string(k_battle_needs_project_text));
        const std::filesystem::path root = TRY(copies_root_dir(k_battles_folder));
        return commands::settle_from_blocking_job(ctx, [project = *project, root, id = next_battle_id()]() -> Result<Value> {
            const BattleStart started = TRY(battle_start_blocking(project, root, id));
            return Value{{"id", started.id}, {"a", started.a}, {"b", started.b}};
        });
    });
    r.add<KeepArgs>("battle_keep", [](const CommandContext& ctx, const KeepArgs& a) -> Result<Value> {
        const std::filesystem::path root = TRY(copies_root_dir(k_battles_folder));
        return commands::settle_from_blocking_job(ctx, [root, a]() -> Result<Value> {
            return Value(TRY(battle_keep_blocking(root, a.id, a.winner)));
        });
    });
    r.add<BattleArgs>("battle_discard", [](const CommandContext& ctx, const BattleArgs& a) -> Result<Value> {
        const std::filesystem::path root = TRY(copies_root_dir(k_battles_folder));
        return commands::settle_from_blocking_job(ctx, [root, id = a.id]() -> Result<Value> {
            TRY(remove_battle_worktree(root, id));
            return Value(nullptr);
        });
    });
}

}  // namespace

void register_jobs_commands(commands::Dispatcher& dispatcher) {
    auto r = dispatcher.registrar("jobs");
    register_battle_commands(r);
    r.add<WriteArgs>("term_write",
                     [](const CommandContext&, const WriteArgs& a) { return null_or(term_write(a.id, a.data)); });
    r.add<ResizeArgs>("term_resize", [](const CommandContext&, const ResizeArgs& a) {
        return null_or(term_resize(a.id, a.cols, a.rows));
    });
    r.add<IdArgs>("term_close", [](const CommandContext&, const IdArgs& a) -> Result<Value> {
        term_close(a.id);
        return Value(nullptr);
    });
    r.add<commands::NoArgs>("term_reset", [](const CommandContext&, const commands::NoArgs&) -> Result<Value> {
        close_all_terminals();
        return Value(nullptr);
    });
    r.add<commands::NoArgs>("term_cli_transcript", [](const CommandContext& ctx, const commands::NoArgs&) -> Result<Value> {
        std::optional<std::filesystem::path> folder;
        std::error_code ec;
        if (auto project = open_project(ctx); project && std::filesystem::is_directory(*project, ec)) folder = project;
        else if (const char* home = std::getenv("HOME")) folder = std::filesystem::path(home);
        if (!folder) return fail("no folder to read CLI sessions from");
        return commands::settle_from_blocking_job(ctx, [folder = *folder]() -> Result<Value> {
            return Value(TRY(term_cli_transcript_blocking(folder)));
        });
    });
    r.add<ShellArgs>("term_available", [](const CommandContext& ctx, const ShellArgs& a) -> Result<Value> {
        return Value(term_available(a.shell, open_project(ctx)));
    });
}

}  // namespace brind::jobs
