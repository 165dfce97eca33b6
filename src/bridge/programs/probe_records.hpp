#pragma once
// The records every bridged program's probe is asked with and answers with: the program to
// start and how, and what it said of itself (models, sign-in, version, usage limits).

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/programs/agent_env.hpp"
#include "bridge/programs/usage_limits.hpp"

namespace brind::bridge {

// One model of a bridged program.
struct BridgeModel {
    std::string value;
    std::string label;
    std::string description;
    std::vector<std::string> efforts;
    bool fast = false;
    bool operator==(const BridgeModel&) const = default;
};
// The five members value, label, description, efforts, fast, in that order.
nlohmann::ordered_json bridge_model_json(const BridgeModel& model);

struct ProbeRequest {
    std::string program;                    // as the binary lookup found it
    std::vector<std::string> leading_args;  // come right after the program
    std::string cwd;
    EnvPairs env;                           // sensitive values already read; environment only
    std::vector<std::string> agent_args;    // the instance's own launch arguments
    bool include_usage = false;
};

struct ProbeReport {
    std::vector<BridgeModel> models;
    std::string auth_status = "unknown";  // "authenticated", "unauthenticated" or "unknown"
    std::optional<std::string> auth_label;
    std::vector<SignInMethod> sign_in_methods;
    std::optional<std::string> email;
    std::optional<std::string> version;
    std::optional<UsageLimits> usage_limits;
    bool can_sign_out = false;
};

}  // namespace brind::bridge
