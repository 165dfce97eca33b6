#pragma once
// The ACP agent probe: runs the real ACP driver against a short-lived child for exactly one
// session start, then reads what the agent said of itself (sign-in, version, models, sign-in
// methods) out of the driver. The questions the protocol cannot answer (a DeepSeek key, the
// Antigravity program's usage) go to the agent program's own side commands. Every child is
// stopped with its whole group and reaped before its answers are read.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bridge/programs/probe_records.hpp"
#include "bridge/programs/usage_limits.hpp"
#include "platform/channel.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"

namespace brind::bridge {

struct DriverSpec;

// The whole-output reader keeps this much of a side command's output.
inline constexpr std::size_t k_probe_output_cap = 512u << 10;

// Thread body: every line of the pipe (8 MiB cap a line, CR and LF removed, invalid UTF-8
// replaced, empty lines too) as one text; stops at the end of the stream, a read error or the
// first send after the receiver is gone, then closes the pipe and drops the sender.
void read_stdout_lines(process::UniqueFd out, runtime::Sender<std::string> sender);
// Thread body: reads the pipe to its end keeping its first 512 KiB, sends that once with
// invalid UTF-8 replaced, closes the pipe and drops the sender.
void read_whole_output(process::UniqueFd out, runtime::Sender<std::string> sender);

inline constexpr std::chrono::milliseconds k_acp_session_wait{30'000};
inline constexpr std::chrono::milliseconds k_acp_close_wait{3'000};
inline constexpr std::chrono::milliseconds k_acp_command_wait{20'000};
struct AcpProbeWaits {
    std::chrono::milliseconds session = k_acp_session_wait;
    std::chrono::milliseconds close = k_acp_close_wait;
    std::chrono::milliseconds command = k_acp_command_wait;
};

// The report for one instance of an "acp" row, or the error ("{name} did not answer in time.",
// "{name} stopped before it answered.", the driver's message, "start the coding agent").
Result<ProbeReport> probe_acp_agent(const DriverSpec& row, const ProbeRequest& request, const AcpProbeWaits& waits = {});

// The sign-in methods of an initialize answer's authMethods, in order.
std::vector<SignInMethod> acp_sign_in_methods(const nlohmann::json& auth_methods, std::string_view program);

// Whether the DeepSeek row is signed in: a key among the pairs, in the process environment, or
// a deepseek connection that the program's "auth list --format json" lists.
ProviderAuth deepseek_key_status(const ProbeRequest& request, std::chrono::milliseconds wait = k_acp_command_wait);

// Whether the Antigravity program's version (at least 1.1.11, no pre-release of it) can
// report its usage.
bool antigravity_usage_supported(const std::optional<std::string>& version);

// The usage windows the Antigravity program's "-p /usage --output-format json" prints.
UsageLimits antigravity_usage(const ProbeRequest& request, std::chrono::milliseconds wait = k_acp_command_wait);
// The same from its output text, read at `now_ms`; none when nothing in it parses.
std::optional<UsageLimits> antigravity_usage_from_text(std::string_view text, std::int64_t now_ms);

}  // namespace brind::bridge
