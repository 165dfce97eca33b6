#pragma once
// What the program's parts share for the life of the process, built once by set-up and
// handed down: every command handler reaches it through its CommandContext, and long work
// that a handler starts takes what it needs from here. Tests build their own.
//
// Only forward declarations of other modules' types, so that every module may include it.

#include <filesystem>
#include <memory>
#include <optional>

namespace brind::shell {
class App;
}
namespace brind::state {
struct AppState;
}
namespace brind::agent {
class EventEmitter;
class RunRegistry;
}

namespace brind::commands {

struct Services {
    // The application; null in tests that run without a window.
    shell::App* app = nullptr;
    // The data folder decided at start; nothing when it could not be created.
    std::optional<std::filesystem::path> data_dir;
    // The settings store, open project, route overrides and usage ledger of this process.
    std::shared_ptr<state::AppState> state;
    // The running turns: their stop flags, steering queues and the last session.
    std::shared_ptr<agent::RunRegistry> runs;
    // Carries every agent event to the page.
    std::shared_ptr<agent::EventEmitter> events;
};

}  // namespace brind::commands
