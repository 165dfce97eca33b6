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

// The page's view of a restore: how many files and folders went back, and the copies kept of
// what the user changed after the turn, with the sentence that says so (the page shows it as
// it stands, so the user reads the same words wherever a restore is told).
nlohmann::ordered_json outcome_json(const threads::RestoreOutcome& outcome) {
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    for (const auto& k : outcome.kept_aside) kept.push_back({{"path", k.path}, {"copy", k.copy}});
    nlohmann::ordered_json out{{"count", outcome.files}, {"folders", outcome.folders}, {"keptAside", std::move(kept)}};
    if (!outcome.kept_in.empty()) out["keptIn"] = outcome.kept_in;
    if (std::string sentence = threads::kept_aside_sentence(outcome); !sentence.empty()) out["keptText"] = std::move(sentence);
    return out;
}

// Restores and, when every file went back, discards; a failed restore keeps the checkpoint
// so the user can close what holds a file and try again.
Result<nlohmann::ordered_json> restore_checkpoint(const CommandContext& ctx, const RestoreCheckpointArgs& args) {
    const auto& running = ctx.services().turn_running;
    if (running && running(args.session_id)) return fail(std::string(k_undo_while_running_text));
    const auto dir = threads::checkpoints_dir(TRY(need_data_dir(ctx.services())));
    const threads::RestoreOutcome outcome = TRY(threads::restore_run_checkpoint(dir, args.session_id));
    TRY(threads::discard_run_checkpoint(dir, args.session_id));
    return outcome_json(outcome);
}

// Whether the chat's latest turn left anything to undo: the number of changes its checkpoint
// holds (0 without one), so the page offers undo only under a turn that changed files.
Result<nlohmann::ordered_json> checkpoint_changes(const CommandContext& ctx, const RestoreCheckpointArgs& args) {
    const auto dir = threads::checkpoints_dir(TRY(need_data_dir(ctx.services())));
    return nlohmann::ordered_json(TRY(threads::checkpoint_change_count(dir, args.session_id)));
}

}  // namespace

void register_checkpoint_commands(Dispatcher& dispatcher) {
    auto r = dispatcher.registrar(k_threads_module);
    r.add<RestoreCheckpointArgs>("restore_checkpoint", restore_checkpoint);
    r.add<RestoreCheckpointArgs>("checkpoint_changes", checkpoint_changes);
}

}  // namespace brind::commands
