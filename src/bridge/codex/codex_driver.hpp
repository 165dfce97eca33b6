#pragma once
// The driver of a Codex child run as an app server: JSON-RPC 2.0, one value a line on each of
// its standard streams. What it sends on its own (the opening, threads, turns, interrupts and
// the small operations) is in codex_driver.cpp; what it makes of the program's lines is in
// codex_lines.cpp; items and approval requests are in codex_items.cpp. The driver relies only
// on the responses to its own numeric ids and on the notifications and requests it names: the
// rest of the program is its own.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/base/protocol_driver.hpp"

namespace brind::bridge {

// What an outstanding request of the driver asks, kept until its response arrives.
enum class CodexRequestKind : std::uint8_t {
    ThreadStart,
    ThreadResume,
    Initialize,
    AccountRead,
    TurnStart,
    TurnInterrupt,
};

inline constexpr std::string_view k_codex_not_signed_in =
    "Codex is not signed in. Run `codex login` in a terminal, then try again.";
inline constexpr std::string_view k_codex_no_thread_id = "Codex did not return a thread id.";
inline constexpr std::string_view k_codex_stopped_with_error = "Codex stopped with an error.";
inline constexpr std::string_view k_codex_not_allowed = "Not allowed.";
inline constexpr std::string_view k_codex_user_said_no = "The user said no.";

// Whether an error text says the program is not signed in: one of the sign-in phrases, found
// at word boundaries of the ASCII-lower-cased text (so "port 4010" is not "401").
bool codex_sign_in_message(std::string_view message);

// The reply to the approval request an approval input describes (its "codex_rpc_id" and
// "codex_method" members): yes or no, for this turn or for the whole session.
nlohmann::json codex_approval_reply(const nlohmann::json& input, bool approve, bool for_session);

// The tool result of a completed item of a kind the driver shows; none for other kinds.
std::optional<DriverOutput> codex_item_completed(const std::string& session, const nlohmann::json& item);

// The "text" strings of an MCP result's content entries, in order.
std::vector<std::string> collect_content_texts(const nlohmann::json& content);

class CodexDriver final : public ProtocolDriver {
public:
    // `base_args`: the registry row's launch arguments ("app-server").
    CodexDriver(std::string session_key, std::vector<std::string> base_args);

    // One request with the next numeric id, recorded as outstanding under that id.
    nlohmann::json codex_request(std::string_view method, nlohmann::json params, CodexRequestKind kind);
    // thread/start, or thread/resume of `thread_id` (which holds notifications back until the
    // thread result arrives).
    nlohmann::json codex_open_thread(const std::optional<std::string>& thread_id);

    // A request of the program (a line with an id and a method): answered at once by the mode,
    // refused when the method is not one the driver offers, or put to the user.
    DriverOutputs codex_approval_request(const nlohmann::json& id, std::string_view method, const nlohmann::json& params);
    // The tool call of a starting item of a kind the driver shows; records the item.
    std::optional<DriverOutput> codex_item_started(const nlohmann::json& item);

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
    // The line handler's parts (codex_lines.cpp).
    DriverOutputs on_response(const nlohmann::json& id, const nlohmann::json& message);
    DriverOutputs on_notification(std::string_view method, const nlohmann::json& params);
    // The answer to thread/start or thread/resume: the thread's id, a new thread in place of
    // one that cannot be resumed, or the opening's failure.
    DriverOutputs on_thread_opened(CodexRequestKind kind, bool failed, const std::string& error_text,
                                   const nlohmann::json& result);
    DriverOutputs on_turn_start_answer(bool failed, const std::string& error_text, const nlohmann::json& result);
    DriverOutputs on_error_notice(const nlohmann::json& params);
    DriverOutputs on_item_started(const nlohmann::json& params);
    DriverOutputs on_item_completed(const nlohmann::json& params);
    // The streamed text of a message or of reasoning (a summary's, or the raw text when no
    // summary came for the item).
    DriverOutputs on_text_delta(std::string_view method, const nlohmann::json& params);
    // `announced`: the program's turn/started, after which it takes an interrupt.
    DriverOutputs codex_turn_started(const nlohmann::json& turn, bool announced);
    DriverOutputs codex_turn_completed(const nlohmann::json& turn);
    DriverOutputs codex_open_failed(std::string message);
    DriverOutputs on_plan(const nlohmann::json& params);
    DriverOutputs on_token_usage(const nlohmann::json& params);
    void clear_turn_items();
    agent::AgentEvent event(agent::AgentEvent::Body body) const;

    std::string session_key_;
    std::vector<std::string> base_args_;
    std::string cwd_;
    std::string thread_model_;
    std::string turn_model_;
    std::string turn_text_;
    std::optional<std::string> resume_thread_id_;
    std::optional<std::string> model_;
    std::optional<std::string> effort_;
    bool fast_ = false;
    std::optional<std::string> ready_marker_;
    std::optional<std::string> thread_id_;
    std::optional<std::string> thread_effort_;
    std::optional<std::string> turn_id_;
    std::optional<std::string> turn_error_;
    std::map<std::string, CodexRequestKind> pending_;
    std::map<std::string, std::uint64_t> context_windows_;
    std::set<std::string> streamed_messages_;
    std::set<std::string> summary_items_;
    std::set<std::string> started_items_;
    std::map<std::string, std::vector<std::string>> change_paths_;
    std::uint64_t last_request_id_ = 0;
    std::uint64_t plan_count_ = 0;
    bool opened_with_model_ = false;
    bool opened_with_effort_ = false;
    bool resuming_ = false;
    bool turn_active_ = false;
    bool interrupt_pending_ = false;
    bool turn_announced_ = false;
    Mode mode_ = Mode::ask;
};

}  // namespace brind::bridge
