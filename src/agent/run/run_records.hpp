#pragma once
// What a turn's run is handed (its services, the app state, its stop flag) and what it ends
// with. The services are the turn room's own record; this only names them.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/runtime.hpp"

namespace brind::state {
class AppState;
}

namespace brind::agent {

struct AgentServices;

struct RunEnv {
    std::shared_ptr<AgentServices> services;     // events (and the app handle when there is one)
    std::shared_ptr<state::AppState> app_state;
    runtime::CancelToken stop;                    // the turn's own stop flag
    std::uint64_t run_number = 0;
};

struct RunResult {
    std::string summary;
    bool partial = false;
};

}  // namespace brind::agent
