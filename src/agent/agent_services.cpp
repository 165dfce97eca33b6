#include "agent/agent_services.hpp"

namespace brind::agent {

std::shared_ptr<EventEmitter> main_window_emitter(shell::App& app) {
    return std::make_shared<EventEmitter>(main_window_sink(app));
}

}  // namespace brind::agent
