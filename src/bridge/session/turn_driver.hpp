#pragma once
// One user turn of a bridged chat: reuse the chat's live session when nothing that matters
// changed, else replace or start it; open it, send the prompt once, wait for the turn's end
// and tell the page what went wrong.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/session/session_records.hpp"
#include "platform/result.hpp"

namespace brind::bridge {

inline constexpr std::string_view k_chat_running_text =
    "This chat is already running. Wait for it to finish, or press Stop.";
inline constexpr std::string_view k_start_timeout_text = "The coding agent did not finish starting in time.";
inline constexpr std::string_view k_no_prompt_text = "The coding agent could not open a session for this turn.";

struct BridgeRunRequest {
    std::string session_id;
    std::string agent;
    std::string prompt;
    std::string cwd;
    std::optional<std::string> resume;
    std::string mode;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<bool> fast;
};

// The whole job of bridge_run, on a blocking worker: the agent's session id, or null when it
// reported none, or the error text. `asked` is the flag of the page's request for the turn
// (note_bridge_turn_requested): a stop that raised it before the job claimed the chat stops
// the turn.
Result<std::optional<std::string>> bridge_run_job(std::shared_ptr<const BridgeServices> services,
                                                  const BridgeRunRequest& request,
                                                  std::shared_ptr<std::atomic<bool>> asked = nullptr);

// Model and effort: absent when blank; otherwise unchanged.
TurnSettings turn_settings_from(const BridgeRunRequest& request);

// A pair named `name` (ASCII case ignored) with a non-blank value, else the variable of our
// own environment, set, valid UTF-8 and not blank.
bool env_flag_set(const EnvPairs& env, std::string_view name);

// In the failure of a program that stopped without an answer: what follows this is the end
// of its whole standard error, which the page shows only when asked.
inline constexpr std::string_view k_stop_details_marker = "\n\nThe whole error output:\n";

// `text` with every non-empty secret replaced by "••••••".
std::string mask_secrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace brind::bridge
