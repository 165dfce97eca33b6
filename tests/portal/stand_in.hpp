#pragma once
// The stand-in portal of tests/portal/stand_in_portal.py, started for one case on the test's
// session bus, and the control calls that script it.

#include "platform/dbus.hpp"
#include "platform/process.hpp"
#include "portal/portal_state.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace portal_test {

class StandIn {
public:
    // Starts the stand-in and waits until it owns the portal's name; null (and `failure` set)
    // when it cannot run here.
    static std::unique_ptr<StandIn> start(std::string& failure, bool registry = true);
    ~StandIn();

    // The next call of `member` answers by `script` (see the stand-in's Script).
    void script(const std::string& member, const nlohmann::json& script);
    void set_input(const std::string& mode);
    // A portal property's value (a number is sent as a u, a text as an s); null: missing.
    void set_property(const std::string& interface, const std::string& name, const nlohmann::json& value);
    // Answers every input call that "stall" held back.
    void release_stalled();
    nlohmann::json calls();
    std::vector<nlohmann::json> calls_of(const std::string& member);
    void emit_activated(const std::string& session, const std::string& id);
    void emit_shortcuts_changed(const std::string& session, const nlohmann::json& entries);
    void leave();
    // The stand-in's unique name on the bus.
    const std::string& owner() const { return owner_; }
    brind::dbus::Connection& control() { return *control_; }

private:
    void control_call(const std::string& member, const std::function<void(brind::dbus::Writer&)>& write,
                      std::string* out = nullptr);
    std::unique_ptr<brind::process::Child> child_;
    std::unique_ptr<brind::dbus::Connection> control_;
    std::string owner_;
};

// A remote-desktop session on a connection of its own, stored in the portal state as the
// remote-control start stores it; nothing when the portal did not open one.
std::optional<brind::portal::PortalSession> store_remote_session();

// Threads of this process named `name` (the kernel's comm, 15 bytes at most).
int threads_named(const std::string& name);

// Polls `done` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace portal_test
