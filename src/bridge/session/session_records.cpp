#include "bridge/session/session_records.hpp"

#include <unistd.h>

#include "agent/events/event_emitter.hpp"
#include "bridge/acp/acp_driver.hpp"
#include "bridge/claude/claude_driver.hpp"
#include "bridge/claude/claude_settings.hpp"
#include "bridge/claude/claude_window.hpp"
#include "bridge/codex/codex_driver.hpp"
#include "bridge/codex/codex_probe.hpp"
#include "bridge/pi/pi_driver.hpp"
#include "bridge/programs/registry.hpp"

namespace brind::bridge {

void ReplySet::insert(std::string id) {
    {
        std::lock_guard lock(mutex);
        ids.insert(std::move(id));
    }
    arrived.notify_all();
}

void ReplySet::wake_all() {
    // Taking the lock orders the wake after a waiter's check of its condition.
    { std::lock_guard lock(mutex); }
    arrived.notify_all();
}

BridgeSession new_bridge_session(BridgeLaunch launch, std::unique_ptr<ProtocolDriver> driver, TurnSettings settings,
                                 std::optional<std::string> resume_id) {
    BridgeSession s;
    s.launch = std::move(launch);
    s.driver = std::make_shared<Guarded<std::unique_ptr<ProtocolDriver>>>();
    s.driver->value = std::move(driver);
    s.settings = std::make_shared<Guarded<TurnSettings>>();
    s.settings->value = std::move(settings);
    s.child = std::make_shared<Guarded<std::shared_ptr<process::Child>>>();
    s.stdin = std::make_shared<process::StdinSlot>();
    s.pending = std::make_shared<Guarded<std::map<std::string, PendingRequest>>>();
    s.replies = std::make_shared<ReplySet>();
    s.turn_sender = std::make_shared<Guarded<std::optional<runtime::Sender<TurnOutcome>>>>();
    s.agent_session_id = std::make_shared<Guarded<std::optional<std::string>>>();
    s.agent_session_id->value = std::move(resume_id);
    s.stderr_tail = std::make_shared<Guarded<std::vector<std::string>>>();
    s.running = std::make_shared<std::atomic<bool>>(false);
    s.output_ended = std::make_shared<std::atomic<bool>>(false);
    s.stop = std::make_shared<std::atomic<bool>>(false);
    s.secrets = std::make_shared<const std::vector<std::string>>();
    return s;
}

bool is_child_running(Guarded<std::shared_ptr<process::Child>>& child) {
    std::lock_guard lock(child.mutex);
    return child.value && !child.value->peek_exit().has_value();
}

std::map<std::string, DriverFactory, std::less<>> landed_drivers() {
    std::map<std::string, DriverFactory, std::less<>> drivers;
    drivers.emplace("claude", [](const DriverSpec&, const BridgeLaunch& launch, const std::string& chat_id) {
        return std::make_unique<ClaudeDriver>(chat_id, claude_api_access(launch.env), ::geteuid() == 0);
    });
    drivers.emplace("codex", [](const DriverSpec& row, const BridgeLaunch&, const std::string& chat_id) {
        return std::make_unique<CodexDriver>(chat_id, std::vector<std::string>(row.args.begin(), row.args.end()));
    });
    drivers.emplace("acp", [](const DriverSpec& row, const BridgeLaunch&, const std::string& chat_id) {
        return std::unique_ptr<ProtocolDriver>(new_acp_driver(row, chat_id));
    });
    drivers.emplace("pi", [](const DriverSpec& row, const BridgeLaunch&, const std::string& chat_id) {
        return std::make_unique<PiDriver>(std::vector<std::string>(row.args.begin(), row.args.end()), chat_id);
    });
    return drivers;
}

std::shared_ptr<BridgeServices> make_bridge_services(std::shared_ptr<agent::EventEmitter> events,
                                                     BridgeEventPost post) {
    auto services = std::make_shared<BridgeServices>();
    services->events = std::move(events);
    services->bridge_app_handle = post;
    if (post) {
        // One reporter serves the whole process: the first services made with a window to
        // post to install it, and every session's windows go through it.
        install_window_reporter(
            [post](std::string_view event, const nlohmann::json& payload) { post(std::string(event), payload); });
        services->window_hook = [](const std::string& model, std::uint64_t window) {
            report_context_window(ContextWindow{model, window});
        };
    }
    services->drivers = landed_drivers();
    services->codex_usage_limits = [](const nlohmann::json& report, std::uint64_t now_ms) -> std::optional<UsageLimits> {
        return codex_usage_limits(report, static_cast<std::int64_t>(now_ms));
    };
    return services;
}

}  // namespace brind::bridge
