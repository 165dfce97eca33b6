// The remote-control set-up against the stand-in portal: what each refusal leaves behind, what
// the portal is asked, the Start answers it may give, the once-a-run reconnect of the control
// note and the end of full control.
#include "portal/remote_control.hpp"

#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/files.hpp"
#include "portal/stop_shortcut.hpp"
#include "stand_in.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

namespace {

namespace portal = brind::portal;
using portal_test::StandIn;

// The stop shortcut's watcher and the thread it starts, which takes its name.
int rc_stop_threads() { return portal_test::threads_named("wayland-stop"); }

class RemoteControl : public ::testing::Test {
protected:
    void SetUp() override {
        portal::reset_portal_state_for_tests();
        stand_in_.reset();
        env_.set("XDG_DATA_HOME", data_.path().c_str());
        env_.set("XDG_SESSION_TYPE", "wayland");
        std::string failure;
        stand_in_ = StandIn::start(failure);
        if (!stand_in_) GTEST_SKIP() << failure;
    }
    void TearDown() override {
        portal::end_full_control();
        EXPECT_TRUE(portal_test::eventually([] { return rc_stop_threads() == 0; }));
        portal::set_thread_starter_for_tests({});
        portal::portal_limits().input = portal::k_portal_input_limit;
        portal::reset_portal_state_for_tests();
    }

    // A set-up as the full-control command starts one.
    void run_setup() {
        {
            auto state = portal::lock_portal_state();
            state->connecting = true;
            state->reconnect_tried = true;
        }
        portal::start_wayland_remote_control();
    }
    std::size_t count(const std::string& interface, const std::string& member) {
        std::size_t n = 0;
        for (const auto& c : stand_in_->calls())
            if (c["interface"] == interface && c["member"] == member) ++n;
        return n;
    }
    std::vector<nlohmann::json> calls_of(const std::string& member) { return stand_in_->calls_of(member); }
    std::optional<std::string> notice() { return portal::lock_portal_state()->notice; }
    bool has_session() { return portal::lock_portal_state()->session.has_value(); }
    bool connecting() { return portal::lock_portal_state()->connecting; }
    std::filesystem::path token_file() { return portal::restore_token_path(); }
    void write_token(const std::string& text) {
        std::filesystem::create_directories(token_file().parent_path());
        ASSERT_TRUE(brind::files::write_file_plain(token_file(), text).has_value());
    }

    brind::testing::TempDir data_{"brind-remote-control"};
    brind::testing::ScopedEnv env_;
    std::unique_ptr<StandIn> stand_in_;
};

const std::string k_rd(portal::k_remote_desktop_interface);
const std::string k_sc(portal::k_screen_cast_interface);
const std::string k_gs(portal::k_global_shortcuts_interface);
const std::string k_declined(portal::k_remote_declined_text);

struct RcSetUpCase {
    const char* name;
    std::function<void(StandIn&)> prepare;
    std::optional<std::string> notice;  // none: a session is stored
    std::vector<portal::StreamRect> streams;
    bool stop_thread;        // the stop shortcut's threads run after the set-up
    bool remote_session;     // the RemoteDesktop session was asked for
    std::size_t closes;      // Session.Close calls sent by the set-up
};

TEST_F(RemoteControl, SetUpOutcomes) {
    const auto start_with = [](nlohmann::json results) {
        return [results](StandIn& s) { s.script("Start", {{"results", results}}); };
    };
    const auto decline = [](const std::string& member) {
        return [member](StandIn& s) { s.script(member, {{"code", 1}}); };
    };
    const std::vector<portal::StreamRect> one_screen{{51, 0, 0, 1920, 1080}};
    const std::string gnome(portal::k_no_global_shortcuts_text);
    const std::string no_remote(portal::k_no_remote_desktop_text);
    const std::vector<RcSetUpCase> cases = {
        {"shortcuts version 0", [](StandIn& s) { s.set_property(k_gs, "version", 0); }, gnome, {}, 0, false, 0},
        {"shortcuts missing", [](StandIn& s) { s.set_property(k_gs, "version", nullptr); }, gnome, {}, 0, false, 0},
        {"keyboard only", [](StandIn& s) { s.set_property(k_rd, "AvailableDeviceTypes", 1); }, no_remote, {}, 0, false, 0},
        {"pointer only", [](StandIn& s) { s.set_property(k_rd, "AvailableDeviceTypes", 2); }, no_remote, {}, 0, false, 0},
        {"device types a text", [](StandIn& s) { s.set_property(k_rd, "AvailableDeviceTypes", "3"); }, no_remote, {}, 0, false, 0},
        {"no screen cast", [](StandIn& s) { s.set_property(k_sc, "version", nullptr); }, no_remote, {}, 0, false, 0},
        {"device types 3", [](StandIn&) {}, std::nullopt, one_screen, 1, true, 0},
        {"device types 7", [](StandIn& s) { s.set_property(k_rd, "AvailableDeviceTypes", 7); }, std::nullopt, one_screen, 1, true, 0},
        {"one stream", start_with({{"devices", 3}, {"streams", {{7, {{"position", {-1920, 0}}, {"size", {1920, 1200}}}}}}}),
         std::nullopt, {{7, -1920, 0, 1920, 1200}}, 1, true, 0},
        {"stream without position or size", start_with({{"devices", 3}, {"streams", {{8, {{"source_type", "1"}}}}}}),
         std::nullopt, {{8, 0, 0, 0, 0}}, 1, true, 0},
        {"pointer granted only", start_with({{"devices", 2}, {"streams", {{7, nlohmann::json::object()}}}}), k_declined, {}, 1, true, 1},
        {"no streams", start_with({{"devices", 3}}), k_declined, {}, 1, true, 1},
        {"duplicate devices", start_with({{"devices", 3}, {"streams", {{7, nlohmann::json::object()}}}, {"duplicate", {"devices"}}}),
         "duplicate field `devices`", {}, 1, true, 0},
        {"duplicate size", start_with({{"devices", 3}, {"streams", {{7, {{"size", {1, 1}}}}}}, {"duplicate", {"streams"}}}),
         "duplicate field `streams`", {}, 1, true, 0},
        {"declined session", decline(k_rd + ".CreateSession"), k_declined, {}, 1, true, 0},
        {"declined devices", decline("SelectDevices"), k_declined, {}, 1, true, 0},
        {"declined sources", decline("SelectSources"), k_declined, {}, 1, true, 0},
        {"declined start", decline("Start"), k_declined, {}, 1, true, 0},
        {"shortcut declined", decline(k_gs + ".CreateSession"), std::string(portal::k_stop_shortcut_not_added_text), {}, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.prepare(*stand_in_);
        run_setup();
        EXPECT_FALSE(connecting());
        EXPECT_EQ(notice(), c.notice);
        {
            auto state = portal::lock_portal_state();
            EXPECT_EQ(state->session.has_value(), !c.notice);
            if (state->session) EXPECT_EQ(state->session->streams, c.streams);
        }
        EXPECT_TRUE(portal_test::eventually([&] { return (rc_stop_threads() > 0) == c.stop_thread; })) << rc_stop_threads();
        EXPECT_EQ(count(k_rd, "CreateSession"), c.remote_session ? 1u : 0u);
        EXPECT_EQ(calls_of("Close").size(), c.closes);
    }
}

TEST_F(RemoteControl, AWrongTypeInTheStartAnswerGivesTheDecodersText) {
    stand_in_->script("Start", {{"results", {{"devices", "three"}, {"streams", {{7, nlohmann::json::object()}}}}}});
    run_setup();
    EXPECT_EQ(notice(), "brind.DBus.Error.BadReply: expected a variant of 'u', found one of 's'");
    EXPECT_FALSE(has_session());
}

TEST_F(RemoteControl, WhatThePortalIsAskedAndTheToken) {
    // No token file: the device request offers none.
    run_setup();
    ASSERT_FALSE(notice().has_value()) << *notice();
    auto devices = calls_of("SelectDevices");
    ASSERT_EQ(devices.size(), 1u);
    const auto options = devices[0]["args"][1];
    EXPECT_EQ(options["types"], 3);
    EXPECT_EQ(options["persist_mode"], 2);
    EXPECT_FALSE(options.contains("restore_token"));
    auto sources = calls_of("SelectSources");
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0]["args"][1], (nlohmann::json{{"handle_token", sources[0]["args"][1]["handle_token"]},
                                                     {"multiple", true},
                                                     {"types", 1}}));
    auto start = calls_of("Start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0]["args"][1], "");
    // The granted token is kept, private, without a line ending.
    std::string token = brind::files::read_file(token_file()).value_or("");
    EXPECT_EQ(token, "stand-in-token-1");
    struct stat info {};
    ASSERT_EQ(::stat(token_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    const int threads = rc_stop_threads();
    EXPECT_GT(threads, 0);
    // A second set-up keeps the stop shortcut (no second thread, no second question for it)
    // and offers the token, which the desktop grants without asking.
    portal::lock_portal_state()->session.reset();
    run_setup();
    ASSERT_FALSE(notice().has_value()) << *notice();
    EXPECT_EQ(rc_stop_threads(), threads);
    EXPECT_EQ(count(k_gs, "CreateSession"), 1u);
    devices = calls_of("SelectDevices");
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[1]["args"][1]["restore_token"], "stand-in-token-1");
    auto grants = calls_of("StartGrant");
    ASSERT_EQ(grants.size(), 2u);
    EXPECT_TRUE(grants[0]["asked"].get<bool>());
    EXPECT_FALSE(grants[1]["asked"].get<bool>());
}

TEST_F(RemoteControl, AnIncompleteGrantStillRewritesTheToken) {
    write_token("old-token\n");
    stand_in_->script("Start", {{"results", {{"devices", 1}, {"restore_token", "new-token"}}}});
    run_setup();
    EXPECT_EQ(notice(), k_declined);
    EXPECT_EQ(brind::files::read_file(token_file()).value_or(""), "new-token");
    // The trimmed old token was the one offered.
    auto devices = calls_of("SelectDevices");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["args"][1]["restore_token"], "old-token");
    // A Start answer without a token leaves the file alone.
    portal::lock_portal_state()->notice.reset();
    stand_in_->script("Start", {{"results", {{"devices", 3}}}});
    run_setup();
    EXPECT_EQ(brind::files::read_file(token_file()).value_or(""), "new-token");
}

TEST_F(RemoteControl, TheTokenStaysOutOfLogsAndNotes) {
    env_.set("BRIND_STARTUP_LOG", "1");
    // The data folder cannot be made: the save fails and says so without the token.
    std::filesystem::remove_all(data_.path());
    ASSERT_TRUE(brind::files::write_file_plain(data_.path(), "a file").has_value());
    stand_in_->script("Start", {{"results", {{"devices", 3}, {"restore_token", "secret-token-77"}}}});
    ::testing::internal::CaptureStderr();
    run_setup();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(portal::k_token_not_saved_text), std::string::npos) << err;
    EXPECT_EQ(err.find("secret-token-77"), std::string::npos) << err;
    ASSERT_TRUE(notice().has_value());
    EXPECT_EQ(notice()->find("secret-token-77"), std::string::npos);
    EXPECT_EQ(portal::wayland_control_note({}), notice());
    std::filesystem::remove(data_.path());
    std::filesystem::create_directories(data_.path());
}

TEST_F(RemoteControl, NotesAndTheOnceARunReconnect) {
    // Off Wayland the note is what the X11 side says.
    env_.set("XDG_SESSION_TYPE", "x11");
    env_.set("WAYLAND_DISPLAY", nullptr);
    EXPECT_EQ(portal::wayland_control_note([] { return std::optional<std::string>("no X"); }), "no X");
    EXPECT_EQ(portal::wayland_control_note([] { return std::optional<std::string>(); }), std::nullopt);
    EXPECT_EQ(portal::full_potential_notice(), std::nullopt);
    EXPECT_EQ(portal::stop_key_label(), std::nullopt);
    env_.set("XDG_SESSION_TYPE", "wayland");
    const std::string hint(portal::k_absent_session_hint);
    const std::string connecting_text(portal::k_connecting_text);
    // No token, no set-up yet: the hint, asked twice, and nothing asked of the portal.
    EXPECT_EQ(portal::wayland_control_note({}), hint);
    EXPECT_EQ(portal::wayland_control_note({}), hint);
    EXPECT_EQ(portal::stop_key_label(), "Shift+Esc");
    EXPECT_EQ(count(k_rd, "CreateSession"), 0u);
    // A token from an earlier run: one reconnect, while it runs every note says so.
    write_token("stand-in-token-0");
    stand_in_->script("Start", {{"delay_ms", 300}});
    EXPECT_EQ(portal::wayland_control_note({}), connecting_text);
    EXPECT_EQ(portal::wayland_control_note({}), connecting_text);
    ASSERT_TRUE(portal_test::eventually([] { return !portal::wayland_control_note({}); }, std::chrono::seconds(20)));
    EXPECT_EQ(count(k_rd, "CreateSession"), 1u);
    EXPECT_EQ(portal::stop_key_label(), "Shift+Escape");
    EXPECT_EQ(portal::full_potential_notice(),
              "Full potential is on. On this desktop, press Shift+Escape to stop the AI at once: Esc alone does not "
              "stop it here.");
    // Control ends: the hint again, the token gone and nothing reconnects.
    portal::end_full_control();
    EXPECT_FALSE(std::filesystem::exists(token_file()));
    EXPECT_EQ(portal::wayland_control_note({}), hint);
    EXPECT_EQ(portal::full_potential_notice(), std::nullopt);
}

TEST_F(RemoteControl, AFailedReconnectIsNotTriedAgain) {
    write_token("t");
    stand_in_->set_property(k_gs, "version", 0);
    EXPECT_EQ(portal::wayland_control_note({}), portal::k_connecting_text);
    const std::string gnome(portal::k_no_global_shortcuts_text);
    ASSERT_TRUE(portal_test::eventually([&] { return portal::wayland_control_note({}) == gnome; }));
    EXPECT_EQ(portal::wayland_control_note({}), gnome);
    EXPECT_FALSE(connecting());
    EXPECT_TRUE(std::filesystem::exists(token_file()));
    EXPECT_EQ(count(k_rd, "CreateSession"), 0u);
    EXPECT_EQ(rc_stop_threads(), 0);
}

TEST_F(RemoteControl, AReconnectThreadThatCannotStart) {
    write_token("t");
    portal::set_thread_starter_for_tests([](std::string, std::function<void()>) -> brind::Result<void> {
        return brind::fail(std::string("Resource temporarily unavailable"));
    });
    EXPECT_EQ(portal::wayland_control_note({}), "Resource temporarily unavailable");
    EXPECT_FALSE(connecting());
    EXPECT_EQ(portal::wayland_control_note({}), "Resource temporarily unavailable");
    // The stop key's thread that cannot start ends a set-up the same way.
    run_setup();
    EXPECT_EQ(notice(), "Resource temporarily unavailable");
    EXPECT_FALSE(connecting());
}

TEST_F(RemoteControl, TheNoteAnswersWhileAMotionStalls) {
    run_setup();
    ASSERT_FALSE(notice().has_value()) << *notice();
    portal::portal_limits().input = std::chrono::seconds(60);
    stand_in_->set_input("stall");
    auto motion = std::async(std::launch::async, [] { return portal::portal_move_pointer(10, 10); });
    ASSERT_TRUE(portal_test::eventually([&] { return !calls_of("NotifyPointerMotionAbsolute").empty(); }));
    auto note = std::async(std::launch::async, [] { return portal::wayland_control_note({}); });
    ASSERT_EQ(note.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(note.get(), std::nullopt);
    stand_in_->release_stalled();
    EXPECT_TRUE(motion.get().has_value());
}

TEST_F(RemoteControl, EndingClosesBothSessionsAndTheStopThread) {
    run_setup();
    ASSERT_FALSE(notice().has_value()) << *notice();
    const std::string remote = portal::lock_portal_state()->session->handle;
    const std::string shortcut = portal::lock_portal_state()->stop_shortcut->shortcut_session;
    write_token("t");
    portal::lock_portal_state()->notice = "old";
    portal::end_full_control();
    std::vector<std::string> closed;
    ASSERT_TRUE(portal_test::eventually([&] { return calls_of("Close").size() == 2; }));
    for (const auto& c : calls_of("Close")) closed.push_back(c["args"][0]);
    EXPECT_EQ(closed, (std::vector<std::string>{remote, shortcut}));
    EXPECT_FALSE(std::filesystem::exists(token_file()));
    EXPECT_TRUE(portal_test::eventually([] { return rc_stop_threads() == 0; }));
    auto state = portal::lock_portal_state();
    EXPECT_FALSE(state->session || state->stop_shortcut || state->notice || state->reconnect_tried);
}

// Debian's xdg-desktop-portal, started by bus activation on this bus: without a desktop's
// backend it offers none of the interfaces full control needs, so the set-up stops at the stop
// key's check.
TEST(RealPortal, WithoutABackendTheSetUpStopsAtTheStopKey) {
    if (!std::filesystem::exists("/usr/libexec/xdg-desktop-portal") ||
        !std::filesystem::exists("/usr/share/dbus-1/services/org.freedesktop.portal.Desktop.service"))
        GTEST_SKIP() << "xdg-desktop-portal is not installed (scripts/setup installs it)";
    brind::testing::TempDir data{"brind-real-portal"};
    brind::testing::ScopedEnv env;
    env.set("XDG_DATA_HOME", data.path().c_str());
    env.set("XDG_SESSION_TYPE", "wayland");
    portal::reset_portal_state_for_tests();
    auto connection = portal::register_portal_app_id();
    ASSERT_TRUE(connection.has_value()) << connection.error().message();
    auto properties = portal::portal_proxy(*connection, "org.freedesktop.DBus.Properties");
    ASSERT_TRUE(properties.has_value());
    auto version = properties->call("Get", [](brind::dbus::Writer& w) {
        w.string(portal::k_global_shortcuts_interface).string("version");
    });
    ASSERT_FALSE(version.has_value());
    EXPECT_NE(version.error().message().find("No such interface"), std::string::npos) << version.error().message();
    EXPECT_EQ(portal::portal_version(*connection, portal::k_global_shortcuts_interface), 0u);

    {
        auto state = portal::lock_portal_state();
        state->connecting = true;
        state->reconnect_tried = true;
    }
    portal::start_wayland_remote_control();
    {
        auto state = portal::lock_portal_state();
        EXPECT_EQ(state->notice, std::string(portal::k_no_global_shortcuts_text));
        EXPECT_FALSE(state->session.has_value());
        EXPECT_FALSE(state->stop_shortcut.has_value());
        EXPECT_FALSE(state->connecting);
    }
    EXPECT_EQ(rc_stop_threads(), 0);
    portal::reset_portal_state_for_tests();
}

}  // namespace
