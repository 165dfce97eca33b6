#pragma once
// The driver of a Claude Code child run in its stream-json mode: one JSON message a line on
// each of its standard streams. What it writes (launch arguments, the user message, control
// requests and answers) is in claude_driver.cpp; what it makes of the program's messages is
// in claude_messages.cpp. The driver relies only on control responses that carry the id of
// its request and on the stream-json messages by type: the rest of the program is its own.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/base/protocol_driver.hpp"

namespace brind::bridge {

// {"type": "control_request", "request_id": id, "request": {"subtype": subtype, ...params}}.
nlohmann::json claude_control_request(std::string id, std::string_view subtype,
                                      nlohmann::json params = nlohmann::json::object());

// The resume id as it may go on the command line: trimmed, and none when it is empty, begins
// with "-" (it would read as a flag), or holds white space or a control character. A chat
// whose id is refused starts a fresh conversation.
std::optional<std::string> claude_resume_id(const std::optional<std::string>& resume_id);

// The words the deny answer gives the program.
inline constexpr std::string_view k_claude_denied = "The user said no to this step.";
// Said in the chat before a Full-access turn when we run as root: the program refuses to skip
// its questions for root, so the turn asks before each step instead.
inline constexpr std::string_view k_claude_root_full_notice =
    "Full access is not possible for Claude Code while BRINDLEMARSH runs as root, so it asks before each step "
    "in this chat. Run BRINDLEMARSH as a regular user for Full access.";
inline constexpr std::string_view k_claude_not_signed_in =
    "Claude Code is not signed in. Open Claude Code once in a terminal, sign in, then try again.";

class ClaudeDriver final : public ProtocolDriver {
public:
    // `api_access`: the program runs on an API key, a cloud platform or a custom endpoint.
    // `as_root`: the program runs as root, where it refuses its permission-skipping mode.
    ClaudeDriver(std::string session_key, bool api_access, bool as_root = false);

    bool api_access() const { return api_access_; }

protected:
    std::vector<std::string> do_launch_args(const std::optional<std::string>& resume_id, Mode mode,
                                            const TurnSettings& settings) override;
    SetupBatch do_open(std::string_view cwd, const std::optional<std::string>& resume_id, Mode mode,
                       const TurnSettings& settings) override;
    DriverOutputs do_on_line(std::string_view line) override;
    SetupBatch do_apply_settings(const TurnSettings& last, const TurnSettings& next) override;
    bool do_needs_restart(const TurnSettings& last, const TurnSettings& next) override;
    std::vector<nlohmann::json> do_prompt(std::string_view text, const TurnSettings& settings) override;
    std::vector<nlohmann::json> do_interrupt() override;
    nlohmann::json do_answer(std::string_view request_id, bool allow, const nlohmann::json& input) override;
    std::optional<std::string> do_session_id() const override;

private:
    // The message reader (claude_messages.cpp): one parsed line to its outputs.
    DriverOutputs handle_message(const nlohmann::json& message);
    DriverOutputs on_system(const nlohmann::json& message);
    DriverOutputs on_assistant(const nlohmann::json& message, const std::optional<std::string>& parent);
    DriverOutputs on_user(const nlohmann::json& message, const std::optional<std::string>& parent);
    DriverOutputs on_stream_event(const nlohmann::json& message, const std::optional<std::string>& parent);
    DriverOutputs on_control_request(const nlohmann::json& message);
    DriverOutputs on_control_response(const nlohmann::json& message);
    DriverOutputs on_result(const nlohmann::json& message);
    // A result's session id, context window and token counts; the event of how it ended.
    void result_usage(const nlohmann::json& message, DriverOutputs& out);
    agent::AgentEvent result_event(const nlohmann::json& message);
    void context_report(DriverOutputs& out, std::uint64_t tokens, std::uint64_t output);
    agent::AgentEvent event(agent::AgentEvent::Body body) const;
    std::string next_request_id();

    std::string session_key_;
    bool api_access_ = false;
    bool as_root_ = false;
    bool root_notice_due_ = false;
    std::string model_;
    std::optional<std::string> cli_session_id_;
    // Outputs held back until the turn shows activity, oldest first: two compactions before
    // new activity are both shown, in order.
    std::deque<DriverOutput> deferred_;
    std::set<std::string> streamed_ids_;
    std::map<std::optional<std::string>, std::string> streaming_message_;
    std::map<std::string, std::uint64_t> windows_;
    // Ids of the control requests sent and not yet answered: an answer to any other id
    // (a stale or made-up one) is passed over whole.
    std::set<std::string> pending_requests_;
    bool resuming_ = false;
    bool init_received_ = false;
};

}  // namespace brind::bridge
