// Remote-desktop input under the session rule and the portal-change signal: what is sent, the
// texts of an absent and an ended session, a stalled call ending at the input limit, and the
// waiter contract.
#include "portal/portal_state.hpp"

#include "platform/runtime.hpp"
#include "stand_in.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

namespace portal = brind::portal;
namespace dbus = brind::dbus;
using portal_test::StandIn;

class PortalInput : public ::testing::Test {
protected:
    void SetUp() override {
        portal::reset_portal_state_for_tests();
        std::string failure;
        stand_in_ = StandIn::start(failure);
        if (!stand_in_) GTEST_SKIP() << failure;
        auto session = portal_test::store_remote_session();
        ASSERT_TRUE(session.has_value());
        session_ = *session;
    }
    void TearDown() override {
        portal::portal_limits().input = portal::k_portal_input_limit;
        portal::reset_portal_state_for_tests();
    }

    std::size_t input_calls() {
        std::size_t n = 0;
        for (const auto& c : stand_in_->calls())
            if (c["member"].get<std::string>().starts_with("Notify")) ++n;
        return n;
    }

    std::unique_ptr<StandIn> stand_in_;
    portal::PortalSession session_;
};

TEST(PortalInputAbsent, NoSessionGivesTheNoticeOrTheHintAndSignalsNothing) {
    portal::reset_portal_state_for_tests();
    const auto generation = portal::portal_change_generation();
    auto key = portal::portal_send_keysym(0xff0d, true);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message(), portal::k_absent_session_hint);
    EXPECT_EQ(portal::k_absent_session_hint.size(), 144u);
    EXPECT_EQ(portal::k_session_ended_text.size(), 140u);
    const std::string notice = "the desktop's shortcut service went away, so there is no stop key";
    portal::lock_portal_state()->notice = notice;
    auto button = portal::portal_pointer_button(0x110, true);
    ASSERT_FALSE(button.has_value());
    EXPECT_EQ(button.error().message(), notice);
    EXPECT_EQ(portal::portal_change_generation(), generation);
    portal::reset_portal_state_for_tests();
}

TEST_F(PortalInput, KeysButtonsAndScrollsArriveAsGiven) {
    ASSERT_TRUE(portal::portal_send_keysym(0xff0d, true).has_value());
    ASSERT_TRUE(portal::portal_send_keysym(0x01000000 + 0x20ac, false).has_value());
    // A keysym of 0 goes as it is: the portal decides.
    ASSERT_TRUE(portal::portal_send_keysym(0, true).has_value());
    ASSERT_TRUE(portal::portal_pointer_button(0x110, true).has_value());
    ASSERT_TRUE(portal::portal_pointer_axis(1, -3).has_value());
    const nlohmann::json empty = nlohmann::json::object();
    std::vector<nlohmann::json> sent;
    for (const auto& c : stand_in_->calls())
        if (c["member"].get<std::string>().starts_with("Notify")) sent.push_back({c["member"], c["args"]});
    const std::vector<nlohmann::json> expected = {
        {"NotifyKeyboardKeysym", {session_.handle, empty, 0xff0d, 1}},
        {"NotifyKeyboardKeysym", {session_.handle, empty, 0x010020ac, 0}},
        {"NotifyKeyboardKeysym", {session_.handle, empty, 0, 1}},
        {"NotifyPointerButton", {session_.handle, empty, 0x110, 1}},
        {"NotifyPointerAxisDiscrete", {session_.handle, empty, 1, -3}},
    };
    EXPECT_EQ(sent, expected);
}

TEST_F(PortalInput, AFailedOrStalledCallEndsTheSessionOnceAndTheNextSendsNothing) {
    for (const char* mode : {"fail", "stall"}) {
        portal::portal_limits().input = std::chrono::milliseconds(400);
        {
            auto state = portal::lock_portal_state();
            state->session = session_;
            state->notice = "an earlier text";
        }
        stand_in_->set_input(mode);
        const auto generation = portal::portal_change_generation();
        auto first = std::string(mode) == "fail" ? portal::portal_send_keysym(0x61, true)
                                                 : portal::portal_pointer_button(0x110, true);
        ASSERT_FALSE(first.has_value()) << mode;
        EXPECT_EQ(first.error().message(), portal::k_session_ended_text) << mode;
        EXPECT_EQ(portal::portal_change_generation(), generation + 1) << mode;
        {
            auto state = portal::lock_portal_state();
            EXPECT_FALSE(state->session.has_value()) << mode;
            EXPECT_EQ(state->notice, std::string(portal::k_session_ended_text)) << mode;
        }
        const std::size_t sent = input_calls();
        auto next = portal::portal_send_keysym(0x61, false);
        ASSERT_FALSE(next.has_value());
        EXPECT_EQ(next.error().message(), portal::k_session_ended_text);
        EXPECT_EQ(input_calls(), sent) << mode;
        EXPECT_EQ(portal::portal_change_generation(), generation + 1) << mode;
    }
}

// A reader of the state, the off switch among them, never waits for an input call.
TEST_F(PortalInput, TheStateIsReadableWhileACallStalls) {
    portal::portal_limits().input = std::chrono::seconds(2);
    stand_in_->set_input("stall");
    std::atomic<bool> returned{false};
    auto pending = std::async(std::launch::async, [&] {
        auto r = portal::portal_send_keysym(0x61, true);
        returned = true;
        return r;
    });
    ASSERT_TRUE(portal_test::eventually([&] { return input_calls() == 1; }));
    std::optional<portal::PortalSession> taken;
    {
        auto state = portal::lock_portal_state();
        EXPECT_TRUE(state->session.has_value());
        taken = std::move(state->session);
        state->session.reset();
    }
    EXPECT_FALSE(returned.load());
    // The off switch took the session while the call stalled: the call ends at its limit, and
    // the session it used is no longer the stored one, so nothing is signalled for it.
    const auto generation = portal::portal_change_generation();
    auto r = pending.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(portal::portal_change_generation(), generation);
}

TEST(PortalChange, SignalsRaisedBeforeTheWaiterLooksCountAsOneAndCancelEndsTheWait) {
    const auto start = portal::portal_change_generation();
    portal::signal_portal_change();
    portal::signal_portal_change();
    portal::signal_portal_change();
    EXPECT_EQ(portal::wait_for_portal_change(start), start + 3);

    brind::runtime::CancelFlag cancel;
    std::atomic<int> woke{0};
    const auto before = portal::portal_change_generation();
    auto waiter = std::async(std::launch::async, [&] {
        auto seen = before;
        while (auto next = portal::wait_for_portal_change(seen, &cancel)) {
            ++woke;
            seen = *next;
        }
    });
    portal::signal_portal_change();
    ASSERT_TRUE(portal_test::eventually([&] { return woke.load() == 1; }));
    cancel.raise();
    EXPECT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
