#include "agent/agent_services.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace brind::agent {
namespace {

struct Slot {
    std::mutex mutex;
    std::shared_ptr<AgentServices> services;
};
Slot& slot() {
    static auto* s = new Slot;  // immortal: detached jobs may still emit at exit
    return *s;
}

}  // namespace

void install_agent_services(std::shared_ptr<AgentServices> services) {
    std::lock_guard lock(slot().mutex);
    slot().services = std::move(services);
}

std::shared_ptr<AgentServices> agent_services() {
    std::lock_guard lock(slot().mutex);
    return slot().services;
}

std::shared_ptr<RunRegistry> installed_runs() {
    auto services = agent_services();
    if (!services || !services->runs) {
        std::fputs("brindlemarsh: the running turns were asked for before setup\n", stderr);
        std::abort();
    }
    return services->runs;
}

std::shared_ptr<AgentServices> make_app_agent_services(shell::App& app) {
    auto services = std::make_shared<AgentServices>();
    services->app = &app;
    services->events = std::make_shared<EventEmitter>(main_window_sink(app));
    return services;
}

}  // namespace brind::agent
