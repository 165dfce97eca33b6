#pragma once
// What agent turns share for the life of the process: the application handle, the one
// event emitter that carries every agent event to the page and the registry of running
// turns. Set up once at start; commands and jobs read it from here.

#include <memory>

#include "agent/event_emitter.hpp"
#include "agent/run_registry.hpp"

namespace brind::shell {
class App;
}

namespace brind::agent {

struct AgentServices {
    shell::App* app = nullptr;  // null in tests that run turns without a window
    std::shared_ptr<EventEmitter> events;
    std::shared_ptr<RunRegistry> runs = std::make_shared<RunRegistry>();
};

// Installs the services (replacing earlier ones; tests install their own).
void install_agent_services(std::shared_ptr<AgentServices> services);
// The installed services, or null before set-up.
std::shared_ptr<AgentServices> agent_services();
// The run registry of the installed services. Asking before set-up is a programming error
// and aborts with a message on standard error.
std::shared_ptr<RunRegistry> installed_runs();
// The services of a running application: events to window "main" of `app`.
std::shared_ptr<AgentServices> make_app_agent_services(shell::App& app);

}  // namespace brind::agent
