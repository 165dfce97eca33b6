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
class AppState;
}
namespace brind::agent {
class EventEmitter;
}

namespace brind::commands {

struct Services {
    // The application; null in tests that run without a window.
    shell::App* app = nullptr;
    // The data folder decided at start; nothing when it could not be created.
    std::optional<std::filesystem::path> data_dir;
    // The settings, open project, run registry, route overrides and usage of this process.
    std::shared_ptr<state::AppState> state;
    // Carries every agent event to the page.
    std::shared_ptr<agent::EventEmitter> events;
};

}  // namespace brind::commands
