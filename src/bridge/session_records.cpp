#include "bridge/session_records.hpp"

#include "agent/events/event_emitter.hpp"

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
    s.stop = std::make_shared<std::atomic<bool>>(false);
    s.secrets = std::make_shared<const std::vector<std::string>>();
    return s;
}

bool is_child_running(Guarded<std::shared_ptr<process::Child>>& child) {
    std::lock_guard lock(child.mutex);
    return child.value && !child.value->peek_exit().has_value();
}

std::map<std::string, DriverFactory, std::less<>> landed_drivers() {
    // FIXME: the Claude Code, Codex, pi and ACP driver orders each add their protocol's
    // driver here; until then bridge_run answers "Bridge cannot talk to {protocol} agents
    // yet." for that protocol's rows.
    return {};
}

std::shared_ptr<BridgeServices> make_bridge_services(std::shared_ptr<agent::EventEmitter> events,
                                                     BridgeEventPost post) {
    auto services = std::make_shared<BridgeServices>();
    services->events = std::move(events);
    services->bridge_app_handle = post;
    if (post) {
        services->window_hook = [post](const std::string& model, std::uint64_t window) {
            post(std::string(k_bridge_window_event), nlohmann::json{{"model", model}, {"window", window}});
        };
    }
    services->drivers = landed_drivers();
    return services;
}

}  // namespace brind::bridge
