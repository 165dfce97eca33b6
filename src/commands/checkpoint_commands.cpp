#include "commands/checkpoint_commands.hpp"

#include "commands/dispatcher.hpp"
#include "threads/run_checkpoint.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace brind::commands {
namespace {

struct RestoreCheckpointArgs {
    std::string session_id;
    static constexpr auto fields = std::tuple{field("sessionId", &RestoreCheckpointArgs::session_id)};
};

// Restores and, when every file went back, discards; a failed restore keeps the checkpoint
// so the user can close what holds a file and try again.
Result<nlohmann::ordered_json> restore_checkpoint(const CommandContext& ctx, const RestoreCheckpointArgs& args) {
    const auto& running = ctx.services().turn_running;
    if (running && running(args.session_id)) return fail(std::string(k_undo_while_running_text));
    const auto dir = threads::checkpoints_dir(TRY(need_data_dir(ctx.services())));
    const std::uint64_t count = TRY(threads::restore_run_checkpoint(dir, args.session_id));
    TRY(threads::discard_run_checkpoint(dir, args.session_id));
    return nlohmann::ordered_json(count);
}

}  // namespace

void register_checkpoint_commands(Dispatcher& dispatcher) {
    auto r = dispatcher.registrar(k_threads_module);
    r.add<RestoreCheckpointArgs>("restore_checkpoint", restore_checkpoint);
}

}  // namespace brind::commands
