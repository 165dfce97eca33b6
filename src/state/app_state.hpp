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
    // The state as the setup sequence builds it. `usage_entries` are the usage records of no
    // account, as set-up loaded them.
    static std::shared_ptr<AppState> create(Settings loaded, std::optional<std::filesystem::path> open_project,
                                            std::vector<UsageEntry> usage_entries = {});

    // Never null in a state made by create.
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<OpenProject> project;
    std::shared_ptr<UsageLedger> usage;
    std::shared_ptr<RouteOverrides> routes;
};

}  // namespace brind::state
