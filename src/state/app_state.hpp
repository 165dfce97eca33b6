#pragma once
// AppState: the state parts that command handlers, agent turns and background threads share
// while the process runs. Each part guards itself and documents its own locks; no part
// takes another part's lock, so they can be used in any order. A thread that needs only one
// part may keep just that part's pointer.

#include "state/open_project.hpp"
#include "state/route_overrides.hpp"
#include "state/settings_store.hpp"
#include "state/usage_ledger.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace brind::state {

struct AppState {
    // The state as the setup sequence builds it. `usage_entries` are the loaded usage records.
    static std::shared_ptr<AppState> create(Settings loaded, std::optional<std::filesystem::path> open_project,
                                            std::vector<nlohmann::json> usage_entries = {});

    // Never null in a state made by create.
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<OpenProject> project;
    std::shared_ptr<UsageLedger> usage;
    std::shared_ptr<RouteOverrides> routes;
};

// The process-wide state. install_app_state is called once by the setup sequence, before
// any command is served; installing a second one aborts. app_state() before that is a
// programming error and aborts with a message on standard error.
void install_app_state(std::shared_ptr<AppState> state);
AppState& app_state();
// A shared reference for threads that may outlive their caller.
std::shared_ptr<AppState> shared_app_state();
// Drops the installed state so a test can install another.
void reset_app_state_for_tests();

}  // namespace brind::state
