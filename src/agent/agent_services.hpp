#pragma once
// What agent turns share for the life of the process: the application handle and the one
// event emitter that carries every agent event to the page. Set up once at start; commands
// and jobs read it from here.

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

// Installs the services (replacing earlier ones; tests install their own).
void install_agent_services(std::shared_ptr<AgentServices> services);
// The installed services, or null before set-up.
std::shared_ptr<AgentServices> agent_services();
// The services of a running application: events to window "main" of `app`.
std::shared_ptr<AgentServices> make_app_agent_services(shell::App& app);

}  // namespace brind::agent
