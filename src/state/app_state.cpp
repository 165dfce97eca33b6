#include "state/app_state.hpp"


#include <vector>

namespace brind::state {

std::shared_ptr<AppState> AppState::create(Settings loaded, std::optional<std::filesystem::path> open_project,
                                           std::vector<UsageEntry> usage_entries) {
    auto state = std::make_shared<AppState>();
    state->settings = std::make_shared<SettingsStore>(std::move(loaded));
    state->project = std::make_shared<OpenProject>(std::move(open_project));
    state->usage = std::make_shared<UsageLedger>(std::move(usage_entries));
    state->routes = std::make_shared<RouteOverrides>();
    return state;
}

}  // namespace brind::state
