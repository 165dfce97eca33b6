#pragma once
// What an agent turn uses of the program's services: the application handle and the one
// event emitter that carries every agent event to the page. The command that starts a turn
// hands it over from its own services.

#include <memory>

#include "agent/event_emitter.hpp"

namespace brind::shell {
class App;
}

namespace brind::agent {

struct AgentServices {
    shell::App* app = nullptr;  // null in tests that run turns without a window
    std::shared_ptr<EventEmitter> events;
};

// The emitter of a running application: events to window "main" of `app`.
std::shared_ptr<EventEmitter> main_window_emitter(shell::App& app);

}  // namespace brind::agent
