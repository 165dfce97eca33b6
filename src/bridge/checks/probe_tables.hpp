#pragma once
// The agent check's process-wide tables: the last status of each provider instance and the
// times of its probes. The live usage of running sessions reads and updates them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/programs/probe_records.hpp"
#include "bridge/programs/usage_limits.hpp"

namespace brind::bridge {

// One model a program offers: the record every probe lists its models in.
using ModelOption = BridgeModel;

struct CachedStatus {
    ProviderStatus status;
    std::vector<ModelOption> models;
};

// Unix milliseconds.
struct ProbeTimes {
    std::optional<std::uint64_t> last_usage_read;
    std::optional<std::uint64_t> last_usage_miss;
    std::uint64_t last_probe = 0;
};

// Each behind its own lock, keyed by instance id; never held together. The agent check
// (provider_check.hpp) fills them; saving the list, an update and the live usage change them.
struct StatusCache {
    std::mutex mutex;
    std::map<std::string, CachedStatus> by_instance;
};
struct ProbeTimesTable {
    std::mutex mutex;
    std::map<std::string, ProbeTimes> by_instance;
};

StatusCache& provider_status_cache();
ProbeTimesTable& provider_probe_times();

// Empties both tables, each under its own lock, so that every instance is probed afresh.
void forget_provider_statuses();

// A lock per name, made on first use and never removed. The table's own lock is held only to
// fetch or add a handle; the named lock is the caller's to hold.
struct NamedLocks {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<std::mutex>> by_name;
    std::shared_ptr<std::mutex> lock_for(const std::string& name) {
        std::lock_guard lock(mutex);
        auto& slot = by_name[name];
        if (!slot) slot = std::make_shared<std::mutex>();
        return slot;
    }
};

}  // namespace brind::bridge
