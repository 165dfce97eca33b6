#include "state/app_state.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace brind::state {

std::shared_ptr<AppState> AppState::create(Settings loaded, std::optional<std::filesystem::path> open_project,
                                           std::vector<nlohmann::json> usage_entries) {
    auto state = std::make_shared<AppState>();
    state->settings = std::make_shared<SettingsStore>(std::move(loaded));
    state->project = std::make_shared<OpenProject>(std::move(open_project));
    state->usage = std::make_shared<UsageLedger>(std::move(usage_entries));
    state->routes = std::make_shared<RouteOverrides>();
    return state;
}

// --- the process-wide instance ---

namespace {

struct Installed {
    std::mutex mutex;
    std::shared_ptr<AppState> state;
};

Installed& installed() {
    static Installed* i = new Installed;  // immortal: detached threads may outlive main
    return *i;
}

}  // namespace

void install_app_state(std::shared_ptr<AppState> state) {
    Installed& i = installed();
    std::lock_guard lock(i.mutex);
    if (i.state || !state) {
        std::fputs(i.state ? "brindlemarsh: the application state was set up twice\n"
                           : "brindlemarsh: no application state to set up\n",
                   stderr);
        std::abort();
    }
    i.state = std::move(state);
}

std::shared_ptr<AppState> shared_app_state() {
    Installed& i = installed();
    std::lock_guard lock(i.mutex);
    if (!i.state) {
        std::fputs("brindlemarsh: the application state was used before setup built it\n", stderr);
        std::abort();
    }
    return i.state;
}

AppState& app_state() { return *shared_app_state(); }

void reset_app_state_for_tests() {
    Installed& i = installed();
    std::lock_guard lock(i.mutex);
    // Handlers and watchdog threads of the test that ends may still hold a reference from
    // app_state(); the old state is parked rather than destroyed under them.
    static auto* parked = new std::vector<std::shared_ptr<AppState>>;
    if (i.state) parked->push_back(std::move(i.state));
    i.state.reset();
}

}  // namespace brind::state
