#pragma once
// The Codex probe: starts the program once as a short-lived app server, asks it who is signed
// in, which models it offers and, when wanted, its rate limits, stops it with its whole group
// and only then reads the answers. Also the usage limits that the probe and a live session's
// rate-limit reports both become, and the probe's reader of JSON-RPC responses.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/programs/probe_records.hpp"
#include "bridge/programs/usage_limits.hpp"
#include "platform/channel.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"

namespace brind::bridge {

inline constexpr std::string_view k_codex_no_usage = "Codex could not read usage.";
inline constexpr std::string_view k_codex_no_answer =
    "Codex did not answer in time. Run `codex` once in a terminal to check it starts, then check again.";
inline constexpr std::chrono::milliseconds k_codex_probe_wait{30'000};
inline constexpr std::size_t k_codex_model_pages = 10;

// The limits the app server's rate-limit data gives (none: there was no data), read at
// `now_ms`: the windows of the "codex" limit (else the plain rate limits) and the account's
// reset credits.
UsageLimits codex_usage_limits(const std::optional<nlohmann::json>& value, std::int64_t now_ms);

// Thread body: reads lines (8 MiB cap) until the end of the stream or a read error and sends
// every JSON value that is not an object with a "method" member (the program's notifications
// and requests); lines that are not JSON are skipped. Stops early once the receiver is gone;
// then closes the pipe and drops the sender, so the receiver sees the end.
void read_rpc_responses(process::UniqueFd out, runtime::Sender<nlohmann::json> sender);

// One entry of a model page's "data", with its default flag; none for a hidden entry or one
// without a usable id.
struct CodexModelEntry {
    BridgeModel model;
    bool is_default = false;
};
std::optional<CodexModelEntry> parse_codex_model(const nlohmann::json& entry);
std::vector<std::string> codex_model_efforts(const nlohmann::json& efforts);
// The models of the pages in order, each id once (the first entry wins), defaults first.
std::vector<BridgeModel> codex_models(const std::vector<nlohmann::json>& pages);
// The sign-in state and label of an account/read answer (or {"_error": ...}).
ProviderAuth codex_sign_in(const nlohmann::json& account);
// The version in an initialize answer's user agent ("agent/1.2.3 (Linux)" gives "1.2.3").
std::optional<std::string> codex_version(const nlohmann::json& initialize);

// The report for one instance, or the error; the child is stopped with its whole group and
// reaped before the answers are looked at. Returns by `wait` after the first request even
// when the program, or a child it left behind, holds its output open.
Result<ProbeReport> probe_codex(const std::vector<std::string>& row_args, const ProbeRequest& request,
                                std::chrono::milliseconds wait = k_codex_probe_wait);

}  // namespace brind::bridge
