#pragma once
// The pi coding agent's probe: starts the program once in its RPC mode, asks for its state,
// its models and its thinking levels, and ends it with its whole group before it returns,
// answered or not.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bridge/programs/probe_records.hpp"
#include "bridge/pi/pi_driver.hpp"  // pi_model_value
#include "platform/result.hpp"

namespace brind::bridge {

struct DriverSpec;

inline constexpr std::chrono::milliseconds k_pi_probe_wait{30'000};
inline constexpr std::string_view k_pi_no_answer =
    "Pi did not answer in time. Run `pi` once in a terminal to check it starts, then check again.";
inline constexpr std::string_view k_pi_no_models = "No models available";

// The models of a get_available_models answer's data, efforts from each model's reasoning
// flag and level map, or the program's thinking levels for the current model.
std::vector<BridgeModel> pi_models(const nlohmann::json& models_data, const std::optional<std::string>& current,
                                   const std::vector<std::string>& levels);

// The report of `row`'s program (its arguments "--mode rpc" come from the row), or the error.
Result<ProbeReport> probe_pi(const DriverSpec& row, const ProbeRequest& request,
                             std::chrono::milliseconds wait = k_pi_probe_wait);

}  // namespace brind::bridge
