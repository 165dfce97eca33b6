#pragma once
// The agent check's process-wide tables: the last status of each provider instance and the
// times of its probes. The live usage of running sessions reads and updates them.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/usage_limits.hpp"

namespace brind::bridge {

// One model a program offers.
struct ModelOption {
    std::string value;
    std::string label;
    std::string description;
    std::vector<std::string> efforts;
    bool fast = false;
    bool operator==(const ModelOption&) const = default;
};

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

// Each behind its own lock, keyed by instance id; never held together.
// FIXME: the Providers order (the agent check) fills them; until then they stay empty.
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

}  // namespace brind::bridge
