// Portal questions against the stand-in portal: tokens and paths, the answer codes and their
// texts, answers that come early, late, elsewhere or forged, and the stop shortcut's binding.
#include "portal/portal_request.hpp"

#include "platform/clock.hpp"
#include "stand_in.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

namespace portal = brind::portal;
namespace dbus = brind::dbus;
using portal_test::StandIn;

std::shared_ptr<dbus::Connection> session_connection() {
    auto c = dbus::Connection::open_session();
    EXPECT_TRUE(c.has_value());
    return c ? std::shared_ptr<dbus::Connection>(std::move(*c)) : nullptr;
}

class PortalRequest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string failure;
        stand_in_ = StandIn::start(failure);
        if (!stand_in_) GTEST_SKIP() << failure;
        connection_ = session_connection();
        portal::reset_portal_tokens_for_tests();
    }
    void TearDown() override {
        portal::portal_limits().reply = dbus::k_default_call_timeout;
        brind::runtime::set_clock_for_tests(nullptr);
    }

    // CreateSession on RemoteDesktop with the declined text "no".
    brind::Result<std::string> open() {
        return portal::open_portal_session(connection_, portal::k_remote_desktop_interface, "no");
    }

    std::unique_ptr<StandIn> stand_in_;
    std::shared_ptr<dbus::Connection> connection_;
};

TEST(PortalNames, TokensSenderComponentsAndPaths) {
    portal::reset_portal_tokens_for_tests();
    EXPECT_EQ(portal::draw_portal_token(), "brind0");
    EXPECT_EQ(portal::draw_portal_token(), "brind1");
    struct Case {
        const char* unique;
        const char* component;
    } cases[] = {{":1.42", "1_42"}, {"::1.42", "1_42"}, {":1.2.3", "1_2_3"}, {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(portal::sender_component(c.unique), c.component) << c.unique;
    EXPECT_EQ(portal::request_path("1_42", "brind7"), "/org/freedesktop/portal/desktop/request/1_42/brind7");
    EXPECT_EQ(portal::session_path("1_42", "brind0"), "/org/freedesktop/portal/desktop/session/1_42/brind0");
    // With no unique name the path has an empty segment, which no bus accepts.
    EXPECT_FALSE(dbus::check_object_path(portal::session_path("", "brind0")).has_value());
}

TEST_F(PortalRequest, SessionThenBindDrawBrind0To2AndSendThePublishedArguments) {
    auto session = open();
    ASSERT_TRUE(session.has_value()) << session.error().message();
    const std::string component = portal::sender_component(connection_->unique_name());
    EXPECT_EQ(*session, portal::session_path(component, "brind0"));
    auto proxy = portal::portal_proxy(connection_, portal::k_global_shortcuts_interface);
    ASSERT_TRUE(proxy.has_value());
    auto bound = portal::bind_stop_shortcut(*proxy, *session);
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    ASSERT_TRUE(bound->has_value());
    ASSERT_EQ((*bound)->size(), 1u);
    EXPECT_EQ((**bound)[0].id, "stop-computer-use");
    EXPECT_EQ((**bound)[0].info.trigger_description, "Shift+Escape");

    auto create = stand_in_->calls_of("CreateSession");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0]["interface"], "org.freedesktop.portal.RemoteDesktop");
    EXPECT_EQ(create[0]["args"][0], (nlohmann::json{{"handle_token", "brind1"}, {"session_handle_token", "brind0"}}));
    auto bind = stand_in_->calls_of("BindShortcuts");
    ASSERT_EQ(bind.size(), 1u);
    const nlohmann::json expected_args = nlohmann::json::array(
        {*session,
         nlohmann::json::array(
             {nlohmann::json::array({"stop-computer-use",
                                     {{"description", "Stop computer use"}, {"preferred_trigger", "SHIFT+Escape"}}})}),
         "", {{"handle_token", "brind2"}}});
    EXPECT_EQ(bind[0]["args"], expected_args);
}

TEST_F(PortalRequest, AnswerCodesResultsAndTimingGiveThePartsTexts) {
    struct Case {
        const char* name;
        nlohmann::json script;
        std::optional<std::string> error;  // nothing: success
    } cases[] = {
        {"before the reply", {{"mode", "before"}}, std::nullopt},
        {"late", {{"delay_ms", 300}}, std::nullopt},
        {"declined", {{"code", 1}}, "no"},
        {"other", {{"code", 2}}, "the desktop could not finish that question (2). no"},
        {"largest code", {{"code", 4294967295u}}, "the desktop could not finish that question (4294967295). no"},
        // The session path is the predicted one whatever the results say.
        {"other handle", {{"results", {{"session_handle", "/elsewhere/1"}}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        stand_in_->script("CreateSession", c.script);
        auto got = open();
        if (!c.error) {
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
            EXPECT_TRUE(got->starts_with("/org/freedesktop/portal/desktop/session/")) << c.name;
        } else {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error().message(), *c.error) << c.name;
        }
    }
}

TEST_F(PortalRequest, AnUndecodableAnswerIsADecodingErrorWhateverItsCode) {
    auto proxy = portal::portal_proxy(connection_, portal::k_global_shortcuts_interface).value();
    auto session = open().value();
    for (const nlohmann::json& script : {nlohmann::json{{"body", "undecodable"}},
                                         nlohmann::json{{"body", "bad_code"}},
                                         nlohmann::json{{"code", 1}, {"results", {{"shortcuts", "bad"}}}}}) {
        stand_in_->script("BindShortcuts", script);
        auto got = portal::bind_stop_shortcut(proxy, session);
        ASSERT_FALSE(got.has_value()) << script.dump();
        EXPECT_EQ(dbus::error_name(got.error()), dbus::k_error_bad_reply) << got.error().message();
    }
    // No "shortcuts" at all is no list, not an error.
    stand_in_->script("BindShortcuts", {{"results", nlohmann::json::object()}});
    auto none = portal::bind_stop_shortcut(proxy, session);
    ASSERT_TRUE(none.has_value()) << none.error().message();
    EXPECT_FALSE(none->has_value());
}

// A question that is never answered on the predicted path (silence, another path, or a
// Response forged by another client of the bus) ends at the answer limit of the process clock.
TEST_F(PortalRequest, OnlyThePortalsOwnResponseOnThePredictedPathCounts) {
    brind::runtime::ManualClock clock;
    brind::runtime::set_clock_for_tests(&clock);
    auto forger = session_connection();
    for (const char* mode : {"never", "other_path", "forged"}) {
        portal::reset_portal_tokens_for_tests();
        stand_in_->script("CreateSession", {{"mode", std::string(mode) == "forged" ? "never" : mode}});
        const std::size_t before = stand_in_->calls_of("CreateSession").size();
        auto pending = std::async(std::launch::async, [&] { return open(); });
        ASSERT_TRUE(portal_test::eventually([&] { return stand_in_->calls_of("CreateSession").size() > before; }));
        if (std::string(mode) == "forged") {
            const std::string path =
                portal::request_path(portal::sender_component(connection_->unique_name()), "brind1");
            auto forged = dbus::Message::signal(path, portal::k_request_interface, "Response");
            dbus::Writer w(forged);
            w.uint32(0).open_array("{sv}").close();
            ASSERT_TRUE(forger->send(forged).has_value());
        }
        // The answer, if one were taken, would come well within this.
        EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout) << mode;
        clock.advance(portal::k_portal_answer_limit);
        auto got = pending.get();
        ASSERT_FALSE(got.has_value()) << mode;
        EXPECT_EQ(got.error().message(), portal::k_not_answered_text) << mode;
    }
}

TEST_F(PortalRequest, ASilentPortalEndsAtTheReplyLimitAndAClosedConnectionAtTheBusText) {
    portal::portal_limits().reply = std::chrono::milliseconds(400);
    stand_in_->script("CreateSession", {{"mode", "silent"}});
    auto silent = open();
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(dbus::error_name(silent.error()), dbus::k_error_no_reply) << silent.error().message();

    stand_in_->script("CreateSession", {{"mode", "never"}});
    auto pending = std::async(std::launch::async, [&] { return open(); });
    ASSERT_TRUE(portal_test::eventually([&] { return stand_in_->calls_of("CreateSession").size() == 2; }));
    connection_->close();
    auto got = pending.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), portal::k_bus_unreachable_text);
}

TEST(PortalShortcuts, FindTakesTheFirstExactIdAndTheReadersRefuseDoublesAndWrongTypes) {
    using portal::BoundShortcut;
    auto entry = [](const char* id, const char* trigger) { return BoundShortcut{id, {std::string(trigger)}}; };
    EXPECT_FALSE(portal::find_stop_shortcut({entry("Stop-Computer-Use", "a"), entry("stop-computer-use ", "b")}));
    EXPECT_FALSE(portal::find_stop_shortcut({}));
    auto first = portal::find_stop_shortcut({entry("other", "x"), entry("stop-computer-use", "one"),
                                             entry("stop-computer-use", "two")});
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->info.trigger_description, "one");

    struct Case {
        const char* name;
        std::function<void(dbus::Writer&)> entries;
        bool readable;
    } cases[] = {
        {"other keys skipped", [](dbus::Writer& w) {
             w.open_dict_entry().string("shortcut_id").open_variant("i").int32(3).close().close();
             w.open_dict_entry().string("trigger_description").variant_string(" F12 ").close();
         }, true},
        {"twice", [](dbus::Writer& w) {
             w.open_dict_entry().string("trigger_description").variant_string("a").close();
             w.open_dict_entry().string("trigger_description").variant_string("b").close();
         }, false},
        {"wrong type", [](dbus::Writer& w) {
             w.open_dict_entry().string("trigger_description").open_variant("u").uint32(1).close().close();
         }, false},
    };
    for (const auto& c : cases) {
        auto m = dbus::Message::signal("/a", "org.example.I", "S");
        dbus::Writer w(m);
        w.open_array("{sv}");
        c.entries(w);
        w.close();
        ASSERT_FALSE(w.error().has_value()) << c.name;
        dbus::Reader r(m);
        auto info = portal::read_shortcut_info(r);
        EXPECT_EQ(info.has_value(), c.readable) << c.name;
        if (info) EXPECT_EQ(info->trigger_description, " F12 ");
    }
}

}  // namespace
