#include "bridge/session/live_sessions.hpp"

#include "bridge/session/helper_server.hpp"
#include "bridge/programs/instance_launch.hpp"
#include "bridge/programs/registry.hpp"
#include "platform/clock.hpp"

namespace brind::bridge {
namespace {

std::vector<std::string> chat_ids(std::string_view prefix) {
    auto& table = live_bridge_sessions();
    std::lock_guard lock(table.mutex);
    std::vector<std::string> out;
    for (const auto& [id, session] : table.sessions)
        if (id.starts_with(prefix)) out.push_back(id);
    return out;
}

// Writes the driver's answer to one waiting question.
void answer_request(const BridgeSession& session, const PendingRequest& request, bool allow) {
    nlohmann::json line;
    {
        std::lock_guard lock(session.driver->mutex);
        line = session.driver->value->answer(request.request_id, allow, request.input);
    }
    process::send_json_line(*session.stdin, line);
}

void stop_one_chat(const std::string& chat_id, const BridgeWaits& waits) {
    for (const auto& side : chat_ids(chat_id + std::string(k_side_session_marker))) stop_one_chat(side, waits);

    std::optional<BridgeSession> found;
    {
        auto& table = live_bridge_sessions();
        std::lock_guard lock(table.mutex);
        if (auto it = table.sessions.find(chat_id); it != table.sessions.end()) found = it->second;
        // A session being started takes this stop over once it is stored, and a turn asked for
        // but not yet begun once its job claims the chat.
        if (auto it = table.starting.find(chat_id); it != table.starting.end()) it->second.stop->store(true);
        if (auto it = table.requested.find(chat_id); it != table.requested.end()) it->second.stop->store(true);
    }
    if (!found) return;
    const BridgeSession& session = *found;
    if (!session.running->load()) return;
    session.stop->store(true);
    session.replies->wake_all();

    std::map<std::string, PendingRequest> waiting;
    {
        std::lock_guard lock(session.pending->mutex);
        waiting.swap(session.pending->value);
    }
    for (const auto& [confirm_id, request] : waiting) answer_request(session, request, false);

    std::vector<nlohmann::json> interrupt;
    {
        std::lock_guard lock(session.driver->mutex);
        interrupt = session.driver->value->interrupt();
    }
    for (const auto& line : interrupt) process::send_json_line(*session.stdin, line);

    const auto& clock = runtime::clock();
    const auto end = clock.mono() + waits.stop_rest;
    while (session.running->load() && clock.mono() < end) clock.sleep_for(waits.stop_poll, nullptr);
    if (session.running->load()) {
        unregister_bridge_session(chat_id, session);
        kill_bridge_child(session);
    }
}

}  // namespace

LiveSessionTable& live_bridge_sessions() {
    static auto* table = new LiveSessionTable;
    return *table;
}

void reset_live_bridge_sessions_for_tests() {
    std::map<std::string, BridgeSession> sessions;
    {
        auto& table = live_bridge_sessions();
        std::lock_guard lock(table.mutex);
        sessions.swap(table.sessions);
        table.starting.clear();
        table.requested.clear();
    }
    for (const auto& [id, session] : sessions) kill_bridge_child(session);
    forget_all_helper_tokens_for_tests();
}

bool bridge_session_running(std::string_view chat_id) {
    auto& table = live_bridge_sessions();
    std::lock_guard lock(table.mutex);
    const std::string id(chat_id);
    if (table.starting.contains(id)) return true;
    auto it = table.sessions.find(id);
    return it != table.sessions.end() && it->second.running->load();
}

std::optional<BridgeSession> take_bridge_session(LiveSessionTable& table, const std::string& chat_id) {
    auto it = table.sessions.find(chat_id);
    if (it == table.sessions.end()) return std::nullopt;
    BridgeSession out = std::move(it->second);
    table.sessions.erase(it);
    return out;
}

void kill_bridge_child(const BridgeSession& session) {
    session.stdin->close();
    std::lock_guard lock(session.child->mutex);
    if (session.child->value) process::kill_process_group(*session.child->value);
}

void unregister_bridge_session(const std::string& chat_id, const BridgeSession& session) {
    bool removed = false;
    {
        auto& table = live_bridge_sessions();
        std::lock_guard lock(table.mutex);
        auto it = table.sessions.find(chat_id);
        if (it != table.sessions.end() && it->second.child == session.child) {
            table.sessions.erase(it);
            removed = true;
        }
    }
    if (!removed) return;
    clear_pending_preview_url(chat_id);
    forget_helper_token(chat_id);
}

std::shared_ptr<std::atomic<bool>> note_bridge_turn_requested(const std::string& chat_id) {
    auto& table = live_bridge_sessions();
    std::lock_guard lock(table.mutex);
    auto& note = table.requested[chat_id];
    note = LiveSessionTable::Reservation{};
    return note.stop;
}

void drop_bridge_turn_request(LiveSessionTable& table, const std::string& chat_id,
                              const std::shared_ptr<std::atomic<bool>>& asked) {
    if (auto it = table.requested.find(chat_id); it != table.requested.end() && it->second.stop == asked)
        table.requested.erase(it);
}

void stop_bridge_session(const std::string& chat_id, const BridgeWaits& waits) {
    if (!chat_id.empty()) return stop_one_chat(chat_id, waits);
    for (const auto& id : chat_ids({})) stop_one_chat(id, waits);
}

void close_bridge_session(const std::string& chat_id, const BridgeWaits& waits) {
    stop_bridge_session(chat_id, waits);
    std::optional<BridgeSession> taken;
    {
        auto& table = live_bridge_sessions();
        std::lock_guard lock(table.mutex);
        taken = take_bridge_session(table, chat_id);
    }
    clear_pending_preview_url(chat_id);
    forget_helper_token(chat_id);
    if (taken) kill_bridge_child(*taken);
}

bool answer_bridge_request(std::string_view confirm_id, bool allow) {
    std::optional<BridgeSession> asker;
    std::optional<PendingRequest> request;
    {
        auto& table = live_bridge_sessions();
        std::lock_guard lock(table.mutex);
        const std::string id(confirm_id);
        for (const auto& [chat, session] : table.sessions) {
            std::lock_guard pending_lock(session.pending->mutex);
            auto it = session.pending->value.find(id);
            if (it == session.pending->value.end()) continue;
            request = std::move(it->second);
            session.pending->value.erase(it);
            asker = session;
            break;
        }
    }
    if (!asker) return false;
    answer_request(*asker, *request, allow);
    return true;
}

std::vector<std::string> sessions_sharing_home(std::string_view driver_id, const std::optional<std::string>& home) {
    auto& table = live_bridge_sessions();
    std::lock_guard lock(table.mutex);
    std::vector<std::string> out;
    for (const auto& [id, session] : table.sessions)
        if (session.launch.driver_id == driver_id && session.agent_home == home) out.push_back(id);
    return out;
}

void close_sessions_sharing_home(const DriverSpec& row, const ProviderInstance& instance) {
    for (const auto& chat : sessions_sharing_home(row.id, instance_home_key(row, instance))) close_bridge_session(chat);
}

}  // namespace brind::bridge
