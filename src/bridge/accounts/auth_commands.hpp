#pragma once
// The Providers screen's sign-in and sign-out of an instance's agent program, and the keys,
// fits and cancel of a running sign-in terminal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/accounts/auth_children.hpp"
#include "bridge/accounts/auth_exchange.hpp"
#include "bridge/session/session_records.hpp"
#include "platform/result.hpp"

namespace brind::commands {
class Dispatcher;
}

namespace brind::bridge {

inline constexpr std::string_view k_sign_in_own_terminal_text =
    "This provider signs in in its own terminal, never inside BRINDLEMARSH.";
inline constexpr std::string_view k_sign_out_own_terminal_text =
    "This provider signs out in its own terminal, never inside BRINDLEMARSH.";
inline constexpr std::string_view k_no_sign_in_method_text =
    "This provider has no sign-in Bridge can start. Follow its docs to sign in.";
inline constexpr std::string_view k_signed_out_text = "Signed out.";

// The limits of the two sign-out routes; tests shorten them.
struct SignOutLimits {
    std::chrono::milliseconds command = k_sign_out_limit;
    std::chrono::milliseconds agent = k_agent_sign_out_limit;
};

// Picks the method and starts its flow: {"flow": n, "kind": "terminal" or "agent"}.
Result<nlohmann::ordered_json> bridge_sign_in_job(const BridgeEventPost& post, std::string_view instance_id,
                                                 const std::optional<std::string>& method, std::uint16_t cols,
                                                 std::uint16_t rows);
// Signs the instance out by its driver's route; "Signed out." once it has finished.
Result<std::string> bridge_sign_out_job(std::string_view instance_id, const SignOutLimits& limits = {});

// bridge_sign_in, bridge_sign_out, bridge_auth_input, bridge_auth_resize, bridge_auth_cancel.
void register_auth_commands(commands::Dispatcher& dispatcher);

}  // namespace brind::bridge
