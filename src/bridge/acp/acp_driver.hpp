#pragma once
// The driver of an agent that speaks the Agent Client Protocol: JSON-RPC 2.0, one value a line
// on the child's standard streams. The driver sends numbered requests (initialize, the session
// request, setting requests, one prompt a turn), matches the agent's responses by id, answers
// the agent's own requests (tool permissions, a refusal for everything else) and turns
// session/update notifications into chat events. What it writes and the settings queue are in
// acp_driver.cpp, the line handler in acp_messages.cpp, the updates in acp_updates.cpp. The
// agents are outside programs: the driver relies only on the JSON-RPC messages named here.

#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/base/protocol_driver.hpp"

namespace brind::bridge {

struct DriverSpec;

// What a request the driver sent is waiting for.
struct AcpPending {
    enum class Kind { initialize, open_session, setting, prompt };
    Kind kind = Kind::initialize;
    bool load = false;         // open_session: session/load rather than session/new
    std::string method;        // setting: the method sent
    nlohmann::json value;      // setting: the params sent
    std::uint8_t setting = 0;  // setting: its kind (k_acp_setting_*)
};

inline constexpr std::uint8_t k_acp_setting_model = 0;
inline constexpr std::uint8_t k_acp_setting_effort = 1;
inline constexpr std::uint8_t k_acp_setting_mode = 2;

// Everything one driver knows; the probe reads it after the session start.
struct AcpState {
    std::string session_key;
    std::vector<std::string> base_args;
    std::string display_name;
    std::string working_folder;
    std::optional<std::string> resume_id;
    Mode mode = Mode::ask;
    std::optional<std::string> desired_model;
    std::optional<std::string> desired_effort;
    bool desired_fast = false;
    bool model_pinned = false;
    std::optional<std::string> settings_marker;
    std::optional<std::string> acp_session;
    std::vector<std::uint8_t> settings_queue;
    std::vector<nlohmann::json> config_options;
    nlohmann::json init_result;
    nlohmann::json models;
    nlohmann::json modes;
    std::optional<std::string> account_tier;
    std::string reply_text;
    std::unordered_map<std::string, AcpPending> pending_requests;
    std::unordered_map<std::string, std::uint64_t> context_windows;
    std::set<std::string> started_tools;
    std::set<std::string> finished_tools;
    std::uint64_t next_request_id = 0;
    std::uint64_t plan_counter = 0;
    bool loading = false;
    bool sign_in_needed = false;
};

class AcpDriver final : public ProtocolDriver {
public:
    AcpDriver(std::string session_key, std::vector<std::string> base_args, std::string display_name);

    const AcpState& state() const { return state_; }
    AcpState& state() { return state_; }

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
    AcpState state_;
};

// The driver for a registry row whose protocol is "acp"; the probe's has the key "probe".
std::unique_ptr<AcpDriver> new_acp_driver(const DriverSpec& row, std::string session_key);

// ---- requests and sign-in detection ----

// {"id": n, "jsonrpc": "2.0", "method": method, "params": params} with the next id n, the
// pending record filed under its decimal text.
nlohmann::json acp_request(AcpState& state, std::string_view method, nlohmann::json params, AcpPending pending);
// {"cwd", "mcpServers": [], "sessionId" (only with a resume id)}.
nlohmann::json acp_session_params(std::string_view working_folder, const std::optional<std::string>& resume_id);
// Code -32000 (an integer), or one of the sign-in phrases standing as words of the message
// (a letter or digit right before or after the phrase blocks the match: "catalog in" and
// "port 4010" are no sign-in errors).
bool is_acp_sign_in_error(const nlohmann::json& error);
std::string acp_not_signed_in_message(const AcpState& state);

// ---- permissions ----

// The option id the first kind of `kinds` that has one gives; none when the options are not
// an array or no kind gives a text id.
std::optional<std::string> choose_permission_option(const nlohmann::json& options,
                                                    std::initializer_list<std::string_view> kinds);
nlohmann::json permission_response(const nlohmann::json& request_id, const std::optional<std::string>& option_id);

// ---- session updates ----

// Fatal {message}, then Acknowledged of the pending settings marker (taken) when there is one.
DriverOutputs acp_turn_failed(AcpState& state, std::string message);
DriverOutputs acp_session_update(AcpState& state, const nlohmann::json& update);

// ---- models, modes and configuration options ----

struct AcpChoice {
    std::string value;
    std::string name;
    std::string description;
    bool operator==(const AcpChoice&) const = default;
};
struct AcpModeEntry {
    std::string id;
    std::string name;
    bool operator==(const AcpModeEntry&) const = default;
};

std::vector<AcpChoice> config_option_choices(const nlohmann::json& option);
const nlohmann::json* find_model_option(const std::vector<nlohmann::json>& options);
std::string acp_current_model(const AcpState& state);
// The efforts of `model_id` among the model entries: its own reasoningEfforts, else `fallback`.
std::vector<std::string> model_efforts(const nlohmann::json& entries, const std::vector<std::string>& fallback,
                                       std::string_view model_id);
std::vector<AcpModeEntry> acp_mode_entries(const nlohmann::json& available_modes);
std::string normalise_mode_name(std::string_view name);
std::optional<std::string> find_acp_mode(std::span<const std::string_view> candidates,
                                         const std::vector<AcpModeEntry>& entries);
std::optional<std::string> choose_acp_mode(Mode mode, const std::vector<AcpModeEntry>& entries,
                                           std::string_view current);
// The candidate names of a chat mode, in order of preference.
std::span<const std::string_view> acp_mode_candidates(Mode mode);
bool is_permissive_mode_name(std::string_view normalised);
// The agent's current mode id: modes.currentModeId when it lists modes, else the mode option's
// current value; empty when neither is known.
std::string acp_current_mode_id(const AcpState& state);
DriverOutputs apply_queued_settings(AcpState& state);
DriverOutputs acp_setting_response(AcpState& state, const AcpPending& setting, const nlohmann::json* error,
                                   const nlohmann::json& result);

// ---- the line handler ----
DriverOutputs acp_on_line(AcpState& state, std::string_view line);

}  // namespace brind::bridge
