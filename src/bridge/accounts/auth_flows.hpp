#pragma once
// Sign-in flows: a program's login command on a pseudo-terminal the page shows, or an ACP
// agent asked to authenticate. Each started flow has a number from one counter and ends with
// exactly one "bridge-auth-end", after all of its "bridge-auth-data"; the page types into a
// terminal flow, resizes it and cancels either kind by that number.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/accounts/auth_exchange.hpp"
#include "bridge/programs/instance_launch.hpp"
#include "bridge/session/session_records.hpp"
#include "platform/pty/pty.hpp"
#include "platform/result.hpp"

namespace brind::bridge {

struct DriverSpec;

inline constexpr std::string_view k_auth_data_event = "bridge-auth-data";
inline constexpr std::string_view k_auth_end_event = "bridge-auth-end";

inline constexpr std::size_t k_auth_read_bytes = 8'192;
inline constexpr std::size_t k_auth_tail_bytes = 16'384;
inline constexpr std::size_t k_auth_paste_limit = 65'536;
inline constexpr std::size_t k_auth_end_lines = 5;
// A typed or pasted text at least this long is shown masked in the end message.
inline constexpr std::size_t k_auth_masked_paste_chars = 8;
// After the child exits the flow stays reachable this long, for the last keys and fits.
inline constexpr std::chrono::milliseconds k_auth_exit_linger{200};
// How long after the child's exit the terminal may stay open (held by something the command
// left behind) before it is closed and the child's group killed.
inline constexpr std::chrono::milliseconds k_auth_end_bound{5'000};
// How long a write waits for a program that takes none of its input.
inline constexpr std::chrono::milliseconds k_auth_write_patience{2'000};

inline constexpr std::uint16_t k_auth_min_cols = 20, k_auth_max_cols = 400;
inline constexpr std::uint16_t k_auth_min_rows = 4, k_auth_max_rows = 200;

inline constexpr std::string_view k_auth_signed_in_text = "Signed in.";
inline constexpr std::string_view k_auth_failed_text = "The sign-in command did not finish successfully.";
inline constexpr std::string_view k_auth_cancelled_text = "Sign-in cancelled.";
inline constexpr std::string_view k_auth_start_failed_text = "Could not start the sign-in: ";
inline constexpr std::string_view k_auth_paste_too_large_text = "That paste is too large.";
inline constexpr std::string_view k_auth_terminal_gone_text = "The sign-in terminal is no longer available.";
inline constexpr std::string_view k_auth_not_reading_text = "the sign-in command is not reading its input";

// The terminal size a flow gets: columns 20..400, rows 4..200.
pty::Size clamp_sign_in_size(std::uint16_t cols, std::uint16_t rows);

// Starts `command` on a new terminal of the clamped size and streams it to the page through
// `post`; the flow number, or why it could not start (then no flow and no event). The
// `masked` texts (the instance's secrets) are masked in the end message, as pastes are.
Result<std::uint32_t> start_terminal_sign_in_flow(BridgeEventPost post, std::string_view instance_id,
                                                  const pty::Command& command, std::uint16_t cols, std::uint16_t rows,
                                                  std::vector<std::string> masked = {});

// Asks the instance's agent to authenticate with `method_id` on a thread of its own.
std::uint32_t start_agent_sign_in_flow(BridgeEventPost post, std::string_view instance_id, const DriverSpec& row,
                                       const InstanceLaunch& launch, std::string_view method_id,
                                       std::chrono::milliseconds limit = k_agent_sign_in_limit);

// One input of the page for a terminal flow, taken in its place in the flow's line: inputs
// reach the terminal in the order they were queued, whatever order the blocking writes
// start in (each key the user types is an input of its own).
class SignInInput {
public:
    struct Turn;
    explicit SignInInput(std::shared_ptr<Turn> turn) : turn_(std::move(turn)) {}
    // Waits for the inputs queued before, then writes all of it, as it is.
    Result<void> write();

private:
    std::shared_ptr<Turn> turn_;  // gives its place up when dropped unwritten
};

// The flow's next place for `data`: refused when too large (before the flow is looked up) or
// when the flow has no terminal any more.
Result<SignInInput> queue_sign_in_flow_input(std::uint32_t flow, std::string data);
// Queues and writes at once.
Result<void> sign_in_flow_input(std::uint32_t flow, std::string_view data);
Result<void> sign_in_flow_resize(std::uint32_t flow, std::uint16_t cols, std::uint16_t rows);

// Marks a running flow cancelled and kills its child; the flow's own end reports it. A flow
// that has ended, or a number never given out, is left alone.
void end_sign_in_flow(std::uint32_t flow);
// end_sign_in_flow for every running flow of the instance.
void end_instance_sign_in_flows(std::string_view instance_id);

// Whether the flow is in the registry / carries a cancel mark (for checks).
bool sign_in_flow_registered(std::uint32_t flow);
bool sign_in_flow_marked_cancelled(std::uint32_t flow);

}  // namespace brind::bridge
