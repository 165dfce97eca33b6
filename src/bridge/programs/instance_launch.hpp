#pragma once
// From a provider instance id to everything its agent program is started with, and the home
// key that tells which account folder an instance or a session runs on.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/programs/agent_env.hpp"
#include "bridge/programs/provider_instances.hpp"
#include "platform/result.hpp"

namespace brind::bridge {

struct DriverSpec;

struct InstanceLaunch {
    std::string instance_id;
    std::string driver_id;
    std::string label;
    std::string program;
    std::vector<std::string> leading_args;
    EnvPairs env;
    std::vector<std::string> launch_args;
    // The values of the instance's sensitive entries as they went into `env`, so that what
    // the child says can be masked before it is kept.
    std::vector<std::string> secrets;
};

// The first instance of the list with this id: "{id} is not set up in Providers.", then
// "{label} is turned off in Providers.", then "{label} is not installed on this PC.".
Result<InstanceLaunch> resolve_instance_launch(const std::vector<ProviderInstance>& instances,
                                               std::string_view instance_id);
// The same over bridge-providers.json, read afresh.
Result<InstanceLaunch> resolve_instance_launch(std::string_view instance_id);

// A folder path in comparable form: canonical when it exists, "/" for "\", no verbatim
// prefix, no trailing slashes.
std::string claude_project_key(const std::filesystem::path& path);

// The key of the home folder the instance's program will use.
std::optional<std::string> instance_home_key(const DriverSpec& row, const ProviderInstance& instance);

}  // namespace brind::bridge
