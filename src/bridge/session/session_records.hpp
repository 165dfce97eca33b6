#pragma once
// The records a bridged chat's live session and its turns share: what the child is started
// with, the session with the shared objects through which its reader threads, the turn and
// the session commands reach the child, the message that ends a turn, and the services the
// bridge takes from set-up.
//
// A BridgeSession is a handful of shared handles: every copy sees and changes the same
// objects. Each shared object has its own mutex; `running` and `stop` are atomics. Where two
// are held, the order is the live-session table first, then one session lock; of one
// session's locks only `driver` then `settings` (the reuse test) and `replies` then `child`
// (the start wait) are ever held together.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/events/agent_event.hpp"
#include "bridge/programs/agent_env.hpp"
#include "bridge/usage/cli_usage_scan.hpp"
#include "bridge/checks/provider_check.hpp"
#include "bridge/base/protocol_driver.hpp"
#include "platform/channel.hpp"
#include "platform/process.hpp"
#include "platform/process_lines.hpp"

namespace brind::agent {
class EventEmitter;
}
namespace brind::pane {
struct PaneEnv;
}

namespace brind::bridge {

struct DriverSpec;
struct UsageLimits;

using BridgeMode = Mode;

// What a session's child is started with; two launches are the same child when all seven
// fields are equal (paths component by component).
struct BridgeLaunch {
    std::string driver_id;
    std::filesystem::path program;
    std::vector<std::string> leading_args;
    std::filesystem::path working_folder;
    EnvPairs env;
    std::vector<std::string> launch_args;
    BridgeMode mode = BridgeMode::ask;
    bool operator==(const BridgeLaunch&) const = default;
};

// How a turn ended, as the output relay tells the waiting turn.
struct TurnOutcome {
    enum class Kind { done, failed, ended };
    Kind kind = Kind::ended;
    std::string text;  // failed only
};

// One event to the page, at once, from whichever thread has it.
using BridgeEventSink = std::shared_ptr<const std::function<void(agent::AgentEvent)>>;

template <class T>
struct Guarded {
    std::mutex mutex;
    T value{};
};

// The ids of the child's answers that a turn's start waits for.
struct ReplySet {
    std::mutex mutex;
    std::condition_variable arrived;
    std::set<std::string> ids;
    void insert(std::string id);
    void wake_all();
};

// A question of the agent that waits for the user, under the unguessable id the page saw.
struct PendingRequest {
    std::string request_id;  // the driver's own id
    nlohmann::json input;
};

// A driver together with the chat it was made for.
using DriverFactory = std::function<std::unique_ptr<ProtocolDriver>(const DriverSpec& row, const BridgeLaunch& launch,
                                                                   const std::string& chat_id)>;

struct BridgeSession {
    BridgeLaunch launch;
    // The agent program's own home folder in comparable form (claude_project_key).
    std::optional<std::string> agent_home;
    std::shared_ptr<Guarded<std::unique_ptr<ProtocolDriver>>> driver;
    std::shared_ptr<Guarded<TurnSettings>> settings;
    // Emptied when the output relay takes the child out to wind it up.
    std::shared_ptr<Guarded<std::shared_ptr<process::Child>>> child;
    std::shared_ptr<process::StdinSlot> stdin;
    // Keyed by our own id of the request.
    std::shared_ptr<Guarded<std::map<std::string, PendingRequest>>> pending;
    std::shared_ptr<ReplySet> replies;
    std::shared_ptr<Guarded<std::optional<runtime::Sender<TurnOutcome>>>> turn_sender;
    // Raised, under turn_sender's lock, when the relay has read the program's last output: no
    // outcome comes after it, so a turn that arrives later must not wait for one.
    std::shared_ptr<std::atomic<bool>> output_ended;
    std::shared_ptr<Guarded<std::optional<std::string>>> agent_session_id;
    std::shared_ptr<Guarded<std::vector<std::string>>> stderr_tail;
    std::shared_ptr<std::atomic<bool>> running;
    std::shared_ptr<std::atomic<bool>> stop;
    // The values of the launch that are secrets, masked wherever the child's words are kept.
    std::shared_ptr<const std::vector<std::string>> secrets;
};

// A session whose shared objects hold their first values; `child` and `stdin` empty.
BridgeSession new_bridge_session(BridgeLaunch launch, std::unique_ptr<ProtocolDriver> driver, TurnSettings settings,
                                 std::optional<std::string> resume_id);

// Under the child lock: a child is there and has not ended. Never reaps.
bool is_child_running(Guarded<std::shared_ptr<process::Child>>& child);

// The waits of a session. Tests shorten them; the program keeps these.
inline constexpr std::chrono::milliseconds k_new_session_start_wait{90'000};
inline constexpr std::chrono::milliseconds k_reused_session_start_wait{5'000};
inline constexpr std::chrono::milliseconds k_start_wait_slice{250};
inline constexpr std::chrono::milliseconds k_stop_rest_wait{3'000};
inline constexpr std::chrono::milliseconds k_stop_rest_poll{50};
// After a child's output ends (or the child ends while something else holds its output
// open): how long it may take to exit and close its error stream before its group is killed.
inline constexpr std::chrono::milliseconds k_output_end_grace{2'000};

struct BridgeWaits {
    std::chrono::milliseconds new_session_start = k_new_session_start_wait;
    std::chrono::milliseconds reused_session_start = k_reused_session_start_wait;
    std::chrono::milliseconds start_slice = k_start_wait_slice;
    std::chrono::milliseconds stop_rest = k_stop_rest_wait;
    std::chrono::milliseconds stop_poll = k_stop_rest_poll;
    std::chrono::milliseconds output_end_grace = k_output_end_grace;
};

// A named event with a JSON payload to the main window.
using BridgeEventPost = std::function<void(const std::string& event, const nlohmann::json& payload)>;

// What the bridge's sessions take from set-up, built once and reached through
// Services::bridge.
struct BridgeServices {
    // Agent events of bridged turns go through the same emitter as the agent's own turns.
    std::shared_ptr<agent::EventEmitter> events;
    // Tells the page the context window of the model a session runs: "bridge-window".
    std::function<void(const std::string& model, std::uint64_t window)> window_hook;
    // Named events of the parts that have no turn to speak through (live usage, helper).
    BridgeEventPost bridge_app_handle;
    // The driver of each protocol whose driver has landed, by the registry's protocol text.
    std::map<std::string, DriverFactory, std::less<>> drivers;
    // Reads a Codex rate-limit report at a moment (Unix ms); empty: live reports are dropped.
    std::function<std::optional<UsageLimits>(const nlohmann::json& report, std::uint64_t now_ms)> codex_usage_limits;
    BridgeWaits waits;
    // The registry the agent checks ask for newest versions, and the probes' waits.
    ProviderCheckSettings checks = provider_check_settings();
    // Where the usage summary's price table comes from.
    CliUsageSettings usage = cli_usage_settings();
    // The browser pane the preview tools of the helper server work in; null: no pane.
    std::shared_ptr<const pane::PaneEnv> pane;
};

// The services with the drivers that have landed, events through `events`, named events
// through `post`.
std::shared_ptr<BridgeServices> make_bridge_services(std::shared_ptr<agent::EventEmitter> events,
                                                     BridgeEventPost post);

// The drivers of the protocols this build can talk to.
std::map<std::string, DriverFactory, std::less<>> landed_drivers();

}  // namespace brind::bridge
