#include "stand_in.hpp"

#include "portal/portal_request.hpp"
#include "portal/stop_shortcut.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <thread>

namespace portal_test {

namespace dbus = brind::dbus;

int threads_named(const std::string& name) {
    int n = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return -1;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) ++n;
    }
    ::closedir(dir);
    return n;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::optional<brind::portal::PortalSession> store_remote_session() {
    namespace portal = brind::portal;
    auto connection = portal::register_portal_app_id();
    if (!connection) return std::nullopt;
    auto handle = portal::open_portal_session(*connection, portal::k_remote_desktop_interface, "no");
    auto proxy = portal::portal_proxy(*connection, portal::k_remote_desktop_interface);
    if (!handle || !proxy) return std::nullopt;
    portal::PortalSession session{*handle, {}, *proxy};
    portal::lock_portal_state()->session = session;
    return session;
}

std::unique_ptr<StandIn> StandIn::start(std::string& failure, bool registry) {
    auto control = dbus::Connection::open_session();
    if (!control) {
        failure = "no session bus: " + control.error().message();
        return nullptr;
    }
    brind::process::SpawnOptions o;
    o.argv = {"/usr/bin/python3", BRIND_STAND_IN_PORTAL};
    if (!registry) o.argv.push_back("--no-registry");
    o.out = brind::process::SpawnOptions::Stdio::null;
    o.err = brind::process::SpawnOptions::Stdio::inherit;
    o.kill_on_parent_death = true;
    auto child = brind::process::spawn(std::move(o));
    if (!child) {
        failure = child.error().long_form();
        return nullptr;
    }
    std::unique_ptr<StandIn> s(new StandIn);
    s->child_ = std::move(*child);
    s->control_ = std::move(*control);
    const bool owned = eventually(
        [&] {
            auto owner = s->control_->name_owner(brind::portal::k_portal_bus_name);
            if (!owner) return false;
            s->owner_ = *owner;
            return true;
        },
        std::chrono::seconds(20));
    if (!owned) {
        failure = "the stand-in portal never took its name (python3-dbus and python3-gi are needed)";
        return nullptr;
    }
    return s;
}

StandIn::~StandIn() {
    if (child_) {
        child_->kill_group();
        (void)child_->wait();
    }
    // The name must be free before the next case starts its own stand-in.
    if (control_) eventually([&] { return !control_->name_owner(brind::portal::k_portal_bus_name); });
}

void StandIn::control_call(const std::string& member, const std::function<void(dbus::Writer&)>& write,
                           std::string* out) {
    auto m = dbus::Message::method_call(owner_, "/org/brind/StandIn", "org.brind.StandIn", member);
    dbus::Writer w(m);
    if (write) write(w);
    auto reply = control_->call(m, w);
    ASSERT_TRUE(reply.has_value()) << member << ": " << reply.error().message();
    if (out) {
        dbus::Reader r(*reply);
        *out = r.string().value_or("");
    }
}

void StandIn::script(const std::string& member, const nlohmann::json& script) {
    control_call("Script", [&](dbus::Writer& w) { w.string(member).string(script.dump()); });
}

void StandIn::set_input(const std::string& mode) {
    control_call("SetInput", [&](dbus::Writer& w) { w.string(mode); });
}

void StandIn::set_property(const std::string& interface, const std::string& name, const nlohmann::json& value) {
    control_call("SetProperty", [&](dbus::Writer& w) { w.string(interface).string(name).string(value.dump()); });
}

void StandIn::release_stalled() { control_call("ReleaseStalled", {}); }

nlohmann::json StandIn::calls() {
    std::string text;
    control_call("Calls", {}, &text);
    return nlohmann::json::parse(text.empty() ? "[]" : text);
}

std::vector<nlohmann::json> StandIn::calls_of(const std::string& member) {
    std::vector<nlohmann::json> out;
    for (const auto& c : calls())
        if (c["member"] == member) out.push_back(c);
    return out;
}

void StandIn::emit_activated(const std::string& session, const std::string& id) {
    control_call("EmitActivated", [&](dbus::Writer& w) { w.object_path(session).string(id); });
}

void StandIn::emit_shortcuts_changed(const std::string& session, const nlohmann::json& entries) {
    control_call("EmitShortcutsChanged", [&](dbus::Writer& w) { w.object_path(session).string(entries.dump()); });
}

void StandIn::leave() {
    control_call("Leave", {});
    if (child_) (void)child_->wait();
}

}  // namespace portal_test
