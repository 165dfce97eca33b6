#pragma once
// Signing an agent in or out through its own JSON-RPC: start the ACP agent of an instance,
// introduce ourselves with "initialize", send one request, wait for its answer within a
// limit, and kill the agent with its whole group whatever happened.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/programs/instance_launch.hpp"
#include "platform/channel.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"

namespace brind::bridge {

struct DriverSpec;

// How long an agent has to answer a sign-in, and a sign-out.
inline constexpr std::chrono::milliseconds k_agent_sign_in_limit{300'000};
inline constexpr std::chrono::milliseconds k_agent_sign_out_limit{90'000};
// Of each line the agent prints at most this much is read into memory.
inline constexpr std::size_t k_agent_line_cap = 4'194'304;

inline constexpr std::string_view k_agent_cancelled_text = "Cancelled.";

// The running agent of an exchange, where a cancel can reach it.
struct AgentChildSlot {
    std::mutex mutex;
    std::unique_ptr<process::Child> child;
};

// Whether the exchange was cancelled; asked before the agent starts and right after it is in
// the slot. Empty: never cancelled.
using CancelCheck = std::function<bool()>;

// The `result` of the answer to `method` (null when it has none), or the error text.
Result<nlohmann::json> run_acp_sign_in(const DriverSpec& row, const InstanceLaunch& launch, std::string_view method,
                                       const nlohmann::json& params, std::chrono::milliseconds limit,
                                       const CancelCheck& cancelled, const std::shared_ptr<AgentChildSlot>& slot);

// An error member as the user reads it: its string `message`, the error itself when it is a
// string, else its compact JSON.
std::string acp_error_text(const nlohmann::json& error);

// Thread body: every line of the agent's output to `lines`, until the end, a read error or
// the receiver is gone; the pipe is closed on return.
void forward_agent_lines(process::UniqueFd out, runtime::Sender<std::string> lines);

}  // namespace brind::bridge
