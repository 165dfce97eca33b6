#pragma once
// What the sign-in tests share: the events a flow sends, caught in order, and the stand-in
// login program on a terminal command.

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/session/session_records.hpp"
#include "platform/pty/pty.hpp"

namespace brind::bridge::auth_fixture {

inline const std::string k_login_stand_in = std::string(BRIND_TEST_PROGRAMS) + "/stand_in_sign_in.py";
inline const std::string k_acp_auth_stand_in = std::string(BRIND_TEST_PROGRAMS) + "/stand_in_acp_sign_in.py";

struct CaughtEvent {
    std::string name;
    nlohmann::json payload;
};

// Every event posted, in order, with waits for a flow's data and its end.
class AuthEvents {
public:
    BridgeEventPost post() {
        return [this](const std::string& name, const nlohmann::json& payload) {
            std::lock_guard lock(mutex_);
            events_.push_back({name, payload});
            changed_.notify_all();
        };
    }
    std::vector<CaughtEvent> of_flow(std::uint32_t flow) {
        std::lock_guard lock(mutex_);
        std::vector<CaughtEvent> out;
        for (const auto& e : events_)
            if (e.payload.value("flow", 0u) == flow) out.push_back(e);
        return out;
    }
    // The flow's end event; null after `limit` without one.
    nlohmann::json wait_end(std::uint32_t flow, std::chrono::seconds limit = std::chrono::seconds(25)) {
        std::unique_lock lock(mutex_);
        nlohmann::json found;
        changed_.wait_for(lock, limit, [&] {
            for (const auto& e : events_)
                if (e.name == "bridge-auth-end" && e.payload.value("flow", 0u) == flow) {
                    found = e.payload;
                    return true;
                }
            return false;
        });
        return found;
    }
    // The flow's data so far, joined.
    std::string data(std::uint32_t flow) {
        std::string out;
        for (const auto& e : of_flow(flow))
            if (e.name == "bridge-auth-data") out += e.payload["data"].get<std::string>();
        return out;
    }
    bool wait_data(std::uint32_t flow, const std::string& part, std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (data(flow).find(part) != std::string::npos) return true;
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CaughtEvent> events_;
};

// The stand-in login on a terminal, doing `mode`.
inline pty::Command login_command(const std::string& mode) {
    pty::Command command;
    command.program = "/usr/bin/python3";
    command.args = {k_login_stand_in, "login"};
    command.set_env("STAND_IN_LOGIN", mode);
    return command;
}

}  // namespace brind::bridge::auth_fixture
