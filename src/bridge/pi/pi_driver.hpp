#pragma once
// The driver of the pi coding agent run in its RPC mode: JSON lines on each standard stream.
// The driver writes commands (objects with an "id" and a "type"); pi answers each with one
// "response" echoing its "id" and "command", writes events whose "type" names them, and asks
// its extension dialogs, which the driver answers with "extension_ui_response". The commands,
// the settings queue and the responses are in pi_driver.cpp; the events, the turn end and
// the dialogs in pi_events.cpp. The driver relies only on the lines named there: the rest of
// the program is its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/base/protocol_driver.hpp"

namespace brind::bridge {

inline constexpr std::string_view k_pi_read_tools = "read,grep,find,ls";
inline constexpr std::string_view k_pi_edit_tools = "read,grep,find,ls,edit,write";
// Named in Full too: a resumed session otherwise keeps the list it was saved with.
inline constexpr std::string_view k_pi_all_tools = "read,bash,edit,write,grep,find,ls";
inline constexpr std::string_view k_pi_mode_notice =
    "Pi cannot ask before a step, so in Ask it only reads and in Auto it edits files but runs no commands. "
    "Choose Full access to let it run commands.";
inline constexpr std::string_view k_pi_sign_in_text =
    "Pi has no sign-in for this model's company. Open pi in a terminal, type /login, then try again.";
inline constexpr std::string_view k_pi_model_failed_text = "Pi's model call failed.";
inline constexpr std::string_view k_pi_extension_tool = "a Pi extension";

// "provider/id" of a model object whose "provider" and "id" are both texts; none otherwise.
std::optional<std::string> pi_model_value(const nlohmann::json& model);

// Whether a model call's error text says pi has no sign-in for the model's company: one of
// its sign-in phrases at word boundaries of the ASCII-lower-cased text.
bool pi_sign_in_error(std::string_view error);

// The texts of a content value: a text itself; of an array, the "text" of each "text" entry,
// one line feed between them; else empty.
std::string pi_content_text(const nlohmann::json& content);

// The "extension_ui_response" to a dialog request (its "id", "method" and "options"): a
// "confirm" gets "confirmed", an allowed "select" with a first text option gets that option
// as "value", anything else "cancelled". A request without a usable id or a text method is
// never answered yes.
nlohmann::json pi_ui_answer(const nlohmann::json& input, bool allow);

class PiDriver final : public ProtocolDriver {
public:
    // `base_args`: the registry row's launch arguments ("--mode", "rpc").
    PiDriver(std::vector<std::string> base_args, std::string chat_session);

    // A command of the driver's own: "id" (a fresh "bm-N") and "type", then the members of
    // `params` when it is an object.
    static nlohmann::json pi_command(std::string_view type, const nlohmann::json& params = nullptr);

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
    // pi_driver.cpp
    SetupBatch send_batch(std::vector<nlohmann::json> commands);
    std::vector<nlohmann::json> settings_commands(const std::optional<std::string>& model,
                                                  const std::optional<std::string>& level,
                                                  const TurnSettings& desired);
    DriverOutputs record_model(const nlohmann::json& model);
    DriverOutputs on_response(const nlohmann::json& message);
    // The answers to the prompt, to the abort and to the opening's or settings' commands.
    void on_prompt_answer(bool success, const std::string& error, const nlohmann::json& data, DriverOutputs& out);
    void on_abort_answer(DriverOutputs& out);
    void on_setting_answer(bool success, const std::string& command, const std::string& error,
                           const nlohmann::json& data, DriverOutputs& out);
    DriverOutputs take_batch_ack();
    // pi_events.cpp
    DriverOutputs end_pi_turn(bool aborted);
    DriverOutputs pi_usage_outputs(std::uint64_t total, std::uint64_t output);
    DriverOutputs pi_ui_request(const nlohmann::json& request);
    DriverOutputs on_message_end(const nlohmann::json& message);
    DriverOutputs on_tool_end(const nlohmann::json& line);
    DriverOutputs flush_notices();
    DriverOutputs on_agent_settled(const nlohmann::json& line);
    DriverOutputs on_message_update(const nlohmann::json& line);
    DriverOutputs on_compaction_end(const nlohmann::json& line);
    agent::AgentEvent event(agent::AgentEvent::Body body) const;

    std::vector<std::string> base_args_;
    std::string chat_session_;
    std::string model_;
    std::string reply_text_;
    std::optional<std::string> turn_error_;
    std::unordered_map<std::string, std::uint64_t> context_windows_;
    bool text_streamed_ = false;
    Mode mode_ = Mode::ask;
    std::vector<nlohmann::json> queued_;
    std::optional<std::string> pi_session_;
    std::optional<std::string> pending_id_;
    std::optional<std::string> batch_id_;
    std::optional<std::string> prompt_id_;
    std::optional<std::string> abort_id_;
    std::optional<TurnSettings> open_settings_;
    bool had_model_ = false;
    bool had_level_ = false;
    bool turn_active_ = false;
    bool aborted_ = false;
    bool awaiting_start_ = false;
    // Notices kept for the next run's start, when a turn is there to show them: the tool-list
    // notice of the asking modes (once per child) and settings that could not be applied.
    std::vector<std::string> notices_;
    bool mode_notice_due_ = false;
};

}  // namespace brind::bridge
