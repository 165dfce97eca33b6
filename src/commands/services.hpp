#pragma once
// What the program's parts share for the life of the process, built once by set-up and
// handed down: every command handler reaches it through its CommandContext, and long work
// that a handler starts takes what it needs from here. Tests build their own.
//
// Only forward declarations of other modules' types, so that every module may include it.

#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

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
    // Records the token usage (input, output, cached) of one model call made outside a run,
    // under the model the user chose. Empty: nothing is recorded.
    // FIXME: filled by the usage module when it lands.
    std::function<Result<void>(std::string_view model, std::uint64_t input, std::uint64_t output,
                               std::uint64_t cached)>
        record_call_usage;
};

}  // namespace brind::commands
