#pragma once
// The contract between a bridged chat's session layer and the object that speaks one outside
// agent program's wire protocol. A driver never writes to the child, never waits and never
// talks to the window: each operation takes the driver's state and plain values and returns
// the lines to write or the records to act on, in the order they must take effect. No
// operation fails and none throws: the public operations catch whatever a driver's own code
// lets escape and answer as if the line or call had been of no interest.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/events/agent_event.hpp"

namespace brind::bridge {

// The window event that tells a model's context-window size: {"model": model, "window": tokens}.
inline constexpr std::string_view k_bridge_window_event = "bridge-window";

// The notice a driver shows when its program starts compacting the conversation.
inline constexpr std::string_view k_bridge_compacting_text = "Compacting the conversation...";

// The chat's approval mode as the drivers receive it. The numbers are fixed: each driver maps
// them onto its program's own permission words.
enum class Mode : std::uint8_t {
    ask = 0,
    auto_ = 1,
    full = 2,
    plan = 3,
};

// "full" 2, "auto" 1, "plan" 3, any other text (ask included) 0.
Mode mode_from_approval(std::string_view approval);

// The model settings a turn asks for; drivers read and copy them.
struct TurnSettings {
    std::optional<std::string> model;   // absent or empty: the program's default model
    std::optional<std::string> effort;  // reasoning effort as the user chose it
    bool fast = false;
    bool operator==(const TurnSettings&) const = default;
};

// What `open` and `apply_settings` give: lines to write, then the ids whose acknowledgement
// the session layer waits for before it sends the prompt.
struct SetupBatch {
    std::vector<nlohmann::json> messages;
    std::vector<std::string> await_ids;
    bool operator==(const SetupBatch&) const = default;
};

// The program asks whether it may run a tool.
struct PermissionRequest {
    std::string request_id;
    std::string tool;
    nlohmann::json input;
    bool operator==(const PermissionRequest&) const = default;
};
// The program's answer that holds its model list.
struct ModelList {
    nlohmann::json models;
    bool operator==(const ModelList&) const = default;
};
// The context window, in tokens, of the model in use.
struct ContextWindow {
    std::string model;
    std::uint64_t window = 0;
    bool operator==(const ContextWindow&) const = default;
};
// A live rate-limit report, the object as the program sent it.
struct RateLimits {
    nlohmann::json payload;
    bool operator==(const RateLimits&) const = default;
};
struct TurnDone {
    bool operator==(const TurnDone&) const = default;
};
// The program answered the request (or passed the marker) with this id.
struct Acknowledged {
    std::string id;
    bool operator==(const Acknowledged&) const = default;
};
// A line the driver wants written to the child.
struct Send {
    nlohmann::json message;
    bool operator==(const Send&) const = default;
};
// The session cannot go on; the turn fails with this message.
struct Fatal {
    std::string message;
    bool operator==(const Fatal&) const = default;
};

// One record of what a line from the child means. The first alternative carries the 23
// event kinds (numbers 0 to 22, the event's own kind); the others follow as 23 to 30.
using DriverOutput = std::variant<agent::AgentEvent, PermissionRequest, ModelList, ContextWindow, RateLimits,
                                  TurnDone, Acknowledged, Send, Fatal>;
using DriverOutputs = std::vector<DriverOutput>;

inline constexpr unsigned k_first_own_output_kind = 23;
inline constexpr unsigned k_last_output_kind = 30;
// The kind number: the event's kind for an event, 23 (PermissionRequest) to 30 (Fatal) else.
unsigned output_kind(const DriverOutput& output);

// The driver of one live child. One instance per child, used only under its session's driver
// lock, so a driver needs no locking of its own. The nine operations, in this order, are the
// public non-virtual functions; a driver fills the `do_` functions behind them.
class ProtocolDriver {
public:
    virtual ~ProtocolDriver() = default;
    ProtocolDriver() = default;
    ProtocolDriver(const ProtocolDriver&) = delete;
    ProtocolDriver& operator=(const ProtocolDriver&) = delete;

    // Arguments appended to the registry's program and arguments when the child is spawned.
    std::vector<std::string> launch_args(const std::optional<std::string>& resume_id, Mode mode,
                                         const TurnSettings& settings) noexcept;
    // The setup lines of a freshly started child.
    SetupBatch open(std::string_view cwd, const std::optional<std::string>& resume_id, Mode mode,
                    const TurnSettings& settings) noexcept;
    // One line of the child's standard output, without its line end.
    DriverOutputs on_line(std::string_view line) noexcept;
    // The lines that bring a reused child from the last applied settings to the new ones.
    SetupBatch apply_settings(const TurnSettings& last, const TurnSettings& next) noexcept;
    // True when the new settings cannot be applied to the running child.
    bool needs_restart(const TurnSettings& last, const TurnSettings& next) noexcept;
    // The lines that start a turn.
    std::vector<nlohmann::json> prompt(std::string_view text, const TurnSettings& settings) noexcept;
    // The lines that cancel the running turn.
    std::vector<nlohmann::json> interrupt() noexcept;
    // The one line that answers a PermissionRequest. Should the driver fail inside, the answer
    // is JSON null, which no program takes for a yes.
    nlohmann::json answer(std::string_view request_id, bool allow, const nlohmann::json& input) noexcept;
    // The program's own session id as far as known.
    std::optional<std::string> session_id() const noexcept;

protected:
    virtual std::vector<std::string> do_launch_args(const std::optional<std::string>& resume_id, Mode mode,
                                                    const TurnSettings& settings) = 0;
    virtual SetupBatch do_open(std::string_view cwd, const std::optional<std::string>& resume_id, Mode mode,
                               const TurnSettings& settings) = 0;
    virtual DriverOutputs do_on_line(std::string_view line) = 0;
    virtual SetupBatch do_apply_settings(const TurnSettings& last, const TurnSettings& next) = 0;
    virtual bool do_needs_restart(const TurnSettings& last, const TurnSettings& next) = 0;
    virtual std::vector<nlohmann::json> do_prompt(std::string_view text, const TurnSettings& settings) = 0;
    virtual std::vector<nlohmann::json> do_interrupt() = 0;
    virtual nlohmann::json do_answer(std::string_view request_id, bool allow, const nlohmann::json& input) = 0;
    virtual std::optional<std::string> do_session_id() const = 0;
};

// The one process-wide source of request ids and markers, shared by every driver and probe:
// numbers start at 1 and are never reused in the program.
class BridgeIdCounter {
public:
    // The current number, and the counter moves on by one.
    std::uint64_t take() noexcept { return next_.fetch_add(1, std::memory_order_relaxed); }
    // `prefix` followed by "bm-" and a fresh number: "bm-7", "s1-bm-7", "acp-ready-bm-1".
    std::string take_id(std::string_view prefix = {});
    // For tests only, so that recorded ids stay the same from run to run.
    void reset_for_tests() noexcept { next_.store(1, std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> next_{1};
};
BridgeIdCounter& bridge_id_counter();

// A JSON string's contents; any other value's compact JSON text (7 gives "7", null "null",
// an object its members in byte order of their keys).
std::string json_value_text(const nlohmann::json& value);

}  // namespace brind::bridge
