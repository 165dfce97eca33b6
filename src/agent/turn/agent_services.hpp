#pragma once
// What one agent turn is handed from the services of the command that started it: the
// application handle, the one event emitter that carries every agent event to the page, the
// registry of running turns, the hooks of the parts of a turn built elsewhere, the data folder
// and the keys handed over for this run only.

#include <filesystem>
#include <memory>
#include <optional>

#include "agent/events/event_emitter.hpp"
#include "agent/run/run_registry.hpp"
#include "llm/runtime_keys.hpp"

namespace brind::shell {
class App;
}

namespace brind::agent {

struct RunHooks;

struct AgentServices {
    shell::App* app = nullptr;  // null in tests that run turns without a window
    std::shared_ptr<EventEmitter> events;
    std::shared_ptr<RunRegistry> runs = std::make_shared<RunRegistry>();
    // Null: every hook has its plain behaviour.
    std::shared_ptr<const RunHooks> hooks;
    // The data folder; none in tests that keep no files.
    std::optional<std::filesystem::path> data_dir;
    // The one store of run-only keys the settings commands fill; a test's own by default.
    std::shared_ptr<const llm::RuntimeKeys> runtime_keys = std::make_shared<llm::RuntimeKeys>();
};

}  // namespace brind::agent
