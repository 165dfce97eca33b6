// The stop shortcut against the stand-in portal: the set-up outcomes and their texts, presses
// of the shortcut (the portal's own and forged ones), the key taken away, the portal leaving
// the bus, and a shortcut retired when control is turned off.
#include "portal/stop_shortcut.hpp"

#include "stand_in.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <thread>

namespace {

namespace portal = brind::portal;
namespace dbus = brind::dbus;
using portal_test::StandIn;

// Threads of this process whose name is `name` (/proc/self/task).
int threads_named(const std::string& name) {
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) ++n;
    }
    closedir(dir);
    return n;
}

// A list of [id, trigger] entries (a null trigger: none given).
nlohmann::json entries(std::initializer_list<std::pair<const char*, std::optional<const char*>>> list) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [id, trigger] : list)
        out.push_back(nlohmann::json::array({id, trigger ? nlohmann::json(*trigger) : nlohmann::json()}));
    return out;
}

nlohmann::json bind_answer(const nlohmann::json& list) { return {{"results", {{"shortcuts", list}}}}; }

class StopShortcut : public ::testing::Test {
protected:
    void SetUp() override {
        portal::reset_portal_state_for_tests();
        std::string failure;
        stand_in_ = StandIn::start(failure, registry());
        if (!stand_in_) GTEST_SKIP() << failure;
    }
    void TearDown() override {
        if (bound_) portal::retire_stop_shortcut(*bound_);
        if (stand_in_) portal_test::eventually([] { return threads_named("wayland-stop") == 0; });
        portal::reset_portal_state_for_tests();
    }
    virtual bool registry() const { return true; }

    portal::StopShortcutOutcome start() {
        auto receiver = portal::start_stop_shortcut();
        auto got = receiver.recv_for(std::chrono::seconds(20));
        if (got.status != brind::runtime::RecvStatus::value) return brind::fail(std::string("no outcome"));
        return std::move(*got.value);
    }

    // Binds and stores the shortcut as the remote-control start does.
    void bind() {
        auto outcome = start();
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
        bound_ = *outcome;
        portal::lock_portal_state()->stop_shortcut = *outcome;
    }

    std::unique_ptr<StandIn> stand_in_;
    std::optional<portal::StopShortcut> bound_;
};

class StopShortcutNoRegistry : public StopShortcut {
    bool registry() const override { return false; }
};

TEST_F(StopShortcut, BindsWithTheAppIdAndKeepsTheTriggerUntrimmed) {
    stand_in_->script("BindShortcuts", bind_answer(entries({{"other", "F1"}, {"stop-computer-use", "  Shift+Escape "}})));
    ASSERT_NO_FATAL_FAILURE(bind());
    EXPECT_EQ(bound_->trigger, "  Shift+Escape ");
    EXPECT_TRUE(bound_->shortcut_session.starts_with("/org/freedesktop/portal/desktop/session/"));
    auto registered = stand_in_->calls_of("Register");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0]["args"][0], "com.tessevarn.brindlemarsh");
}

TEST_F(StopShortcutNoRegistry, AHostWithoutTheRegistryStillBinds) {
    ASSERT_NO_FATAL_FAILURE(bind());
    EXPECT_EQ(bound_->trigger, "Shift+Escape");
}

TEST_F(StopShortcut, SetUpFailuresGiveTheirTexts) {
    EXPECT_EQ(portal::k_stop_shortcut_not_added_text.size(), 199u);
    EXPECT_EQ(portal::k_stop_shortcut_no_key_text.size(), 234u);
    EXPECT_EQ(portal::k_shortcut_service_gone_text.size(), 146u);
    struct Case {
        const char* name;
        const char* member;
        nlohmann::json script;
        std::string_view text;
    } cases[] = {
        {"session declined", "CreateSession", {{"code", 1}}, portal::k_stop_shortcut_not_added_text},
        {"bind declined", "BindShortcuts", {{"code", 1}}, portal::k_stop_shortcut_not_added_text},
        {"no list", "BindShortcuts", {{"results", nlohmann::json::object()}}, portal::k_stop_shortcut_not_added_text},
        {"other case", "BindShortcuts", bind_answer(entries({{"Stop-Computer-Use", "F2"}})),
         portal::k_stop_shortcut_not_added_text},
        {"blank key", "BindShortcuts", bind_answer(entries({{"stop-computer-use", "   "}})),
         portal::k_stop_shortcut_no_key_text},
        {"no key", "BindShortcuts", bind_answer(entries({{"stop-computer-use", std::nullopt}})),
         portal::k_stop_shortcut_no_key_text},
    };
    for (const auto& c : cases) {
        stand_in_->script(c.member, c.script);
        auto outcome = start();
        ASSERT_FALSE(outcome.has_value()) << c.name;
        EXPECT_EQ(outcome.error().message(), c.text) << c.name;
    }
    EXPECT_FALSE(portal::lock_portal_state()->notice.has_value());
}

TEST_F(StopShortcut, OnlyThePortalsPressOfTheStopShortcutInItsSessionSignals) {
    ASSERT_NO_FATAL_FAILURE(bind());
    const auto start = portal::portal_change_generation();
    stand_in_->emit_activated(bound_->shortcut_session, "other-shortcut");
    stand_in_->emit_activated("/org/freedesktop/portal/desktop/session/1_1/brind9", "stop-computer-use");
    // A press forged by another client of the bus.
    auto forger = dbus::Connection::open_session().value();
    auto forged = dbus::Message::signal(portal::k_portal_path, portal::k_global_shortcuts_interface, "Activated");
    dbus::Writer w(forged);
    w.object_path(bound_->shortcut_session).string("stop-computer-use").uint64(1).open_array("{sv}").close();
    ASSERT_TRUE(forger->send(forged).has_value());
    stand_in_->emit_activated(bound_->shortcut_session, "stop-computer-use");
    ASSERT_TRUE(portal_test::eventually([&] { return portal::portal_change_generation() == start + 1; }));
    stand_in_->emit_activated(bound_->shortcut_session, "stop-computer-use");
    ASSERT_TRUE(portal_test::eventually([&] { return portal::portal_change_generation() == start + 2; }));
    // Signals are taken in order, so nothing earlier is still on its way.
    EXPECT_EQ(portal::portal_change_generation(), start + 2);
    EXPECT_TRUE(portal::lock_portal_state()->stop_shortcut.has_value());
}

TEST_F(StopShortcut, AKeyTakenAwayClearsTheStateAndAnotherKeyChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(bind());
    const auto start = portal::portal_change_generation();
    stand_in_->emit_shortcuts_changed(bound_->shortcut_session, entries({{"stop-computer-use", "Ctrl+Q"}}));
    stand_in_->emit_shortcuts_changed("/org/freedesktop/portal/desktop/session/1_1/brind9", entries({{"stop-computer-use", ""}}));
    // The press after them shows they were read.
    stand_in_->emit_activated(bound_->shortcut_session, "stop-computer-use");
    ASSERT_TRUE(portal_test::eventually([&] { return portal::portal_change_generation() == start + 1; }));
    {
        auto state = portal::lock_portal_state();
        ASSERT_TRUE(state->stop_shortcut.has_value());
        EXPECT_EQ(state->stop_shortcut->trigger, "Shift+Escape");
        EXPECT_FALSE(state->notice.has_value());
    }
    stand_in_->emit_shortcuts_changed(bound_->shortcut_session, entries({{"other", ""}, {"stop-computer-use", ""}}));
    ASSERT_TRUE(portal_test::eventually([&] { return portal::portal_change_generation() == start + 2; }));
    auto state = portal::lock_portal_state();
    EXPECT_FALSE(state->stop_shortcut.has_value());
    EXPECT_FALSE(state->session.has_value());
    EXPECT_EQ(state->notice, std::string(portal::k_stop_shortcut_no_key_text));
}

TEST_F(StopShortcut, ThePortalLeavingTheBusTakesTheAgentOffTheControls) {
    ASSERT_NO_FATAL_FAILURE(bind());
    const auto start = portal::portal_change_generation();
    stand_in_->leave();
    ASSERT_TRUE(portal_test::eventually([&] { return portal::portal_change_generation() == start + 1; }));
    ASSERT_TRUE(portal_test::eventually([] { return threads_named("wayland-stop") == 0; }));
    auto state = portal::lock_portal_state();
    EXPECT_FALSE(state->stop_shortcut.has_value());
    EXPECT_EQ(state->notice, std::string(portal::k_shortcut_service_gone_text));
}

TEST_F(StopShortcut, ARetiredShortcutEndsBothThreadsAndWritesNothing) {
    ASSERT_NO_FATAL_FAILURE(bind());
    // The shortcut thread and its watcher, which takes the name of the thread that made it
    // once it runs: the bind may return before the watcher has started.
    EXPECT_TRUE(portal_test::eventually([] { return threads_named("wayland-stop") == 2; }));
    const auto start = portal::portal_change_generation();
    portal::retire_stop_shortcut(*bound_);
    EXPECT_TRUE(portal_test::eventually([] { return threads_named("wayland-stop") == 0; }));
    EXPECT_EQ(portal::portal_change_generation(), start);
    auto state = portal::lock_portal_state();
    EXPECT_FALSE(state->notice.has_value());
}

}  // namespace
