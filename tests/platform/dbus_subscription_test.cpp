// Subscriptions on a real session bus: several on one connection, each given only its own
// signals (by rule and by sender) while calls on the same connection are answered, and all of
// them ending when the connection closes.
#include "platform/dbus.hpp"
#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace dbus = brind::dbus;

std::unique_ptr<dbus::Connection> open_or_skip() {
    auto c = dbus::Connection::open_session();
    return c ? std::move(*c) : nullptr;
}

void emit(dbus::Connection& from, const std::string& member, std::uint32_t n) {
    auto m = dbus::Message::signal("/org/example/Sub", "org.example.Sub", member);
    dbus::Writer w(m);
    w.uint32(n);
    ASSERT_TRUE(from.send(m).has_value());
}

std::vector<std::uint32_t> take(dbus::Subscription& s, std::size_t count) {
    std::vector<std::uint32_t> out;
    while (out.size() < count) {
        auto got = s.next(std::chrono::seconds(10));
        if (!got || !*got) break;
        dbus::Reader r(**got);
        out.push_back(r.uint32().value_or(9999));
    }
    return out;
}

TEST(DbusSubscriptions, EachGetsItsOwnSignalsWhileCallsAreAnswered) {
    auto mine = open_or_skip();
    auto peer = open_or_skip();
    auto stranger = open_or_skip();
    if (!mine || !peer || !stranger) GTEST_SKIP() << "no session bus";
    auto match = [&](const char* member) {
        return dbus::SignalMatch{.sender = peer->unique_name(), .path = "/org/example/Sub",
                                 .interface = "org.example.Sub", .member = member};
    };
    auto first = mine->subscribe(match("First"));
    auto second = mine->subscribe(match("Second"));
    ASSERT_TRUE(first.has_value() && second.has_value());

    // A caller keeps the connection busy with calls the whole time.
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, failed{0};
    auto caller = std::async(std::launch::async, [&] {
        while (!stop) {
            if (mine->name_owner("org.freedesktop.DBus")) ++answered; else ++failed;
        }
    });
    for (std::uint32_t i = 0; i < 5; ++i) {
        emit(*stranger, "First", 100 + i);  // the right rule from the wrong sender
        emit(*peer, "First", i);
        emit(*peer, "Second", 10 + i);
        emit(*peer, "Other", 50 + i);
    }
    EXPECT_EQ(take(*second, 5), (std::vector<std::uint32_t>{10, 11, 12, 13, 14}));
    EXPECT_EQ(take(*first, 5), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
    // Nothing else was queued for either.
    auto extra = first->next(std::chrono::milliseconds(200));
    ASSERT_TRUE(extra.has_value());
    EXPECT_FALSE(extra->has_value());
    stop = true;
    caller.get();
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(failed.load(), 0);
}

TEST(DbusSubscriptions, ClosingTheConnectionEndsEveryWaitingSubscription) {
    auto mine = open_or_skip();
    if (!mine) GTEST_SKIP() << "no session bus";
    auto a = mine->subscribe({.interface = "org.example.Sub", .member = "A"});
    auto b = mine->subscribe({.interface = "org.example.Sub", .member = "B"});
    ASSERT_TRUE(a.has_value() && b.has_value());
    auto wait_a = std::async(std::launch::async, [&] { return a->next(std::chrono::seconds(20)); });
    auto wait_b = std::async(std::launch::async, [&] { return b->next(std::chrono::seconds(20)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    mine->close();
    for (auto* w : {&wait_a, &wait_b}) {
        ASSERT_EQ(w->wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto got = w->get();
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(dbus::error_name(got.error()), dbus::k_error_disconnected);
    }
    EXPECT_TRUE(a->ended());
    EXPECT_FALSE(mine->subscribe({.member = "C"}).has_value());
    // A cancelled or timed wait on a live connection gives nothing, not an error.
    auto live = open_or_skip();
    auto c = live->subscribe({.interface = "org.example.Sub", .member = "C"});
    ASSERT_TRUE(c.has_value());
    brind::runtime::CancelFlag cancel;
    cancel.raise();
    auto cancelled = c->next(std::chrono::seconds(20), &cancel);
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_FALSE(cancelled->has_value());
}

TEST(DbusArgumentsDict, VariantDictKeepsOrderAndDoublesAndStringVariantDictWritesSv) {
    auto m = dbus::Message::signal("/a", "org.example.I", "S");
    dbus::Writer w(m);
    w.string_variant_dict({{"b", "2"}, {"a", "1"}});
    w.open_array("{sv}");
    w.open_dict_entry().string("k").variant_string("x").close();
    w.open_dict_entry().string("k").open_variant("i").int32(-4).close().close();
    w.close();
    ASSERT_FALSE(w.error().has_value());
    EXPECT_EQ(m.signature(), "a{sv}a{sv}");
    dbus::Reader r(m);
    auto sorted = r.variant_dict();
    ASSERT_TRUE(sorted.has_value());
    ASSERT_EQ(sorted->size(), 2u);
    EXPECT_EQ((*sorted)[0].first, "a");
    EXPECT_EQ((*sorted)[0].second.variant("s")->string().value(), "1");
    auto doubles = r.variant_dict();
    ASSERT_TRUE(doubles.has_value());
    ASSERT_EQ(doubles->size(), 2u);
    EXPECT_EQ((*doubles)[1].second.variant("i")->int32().value(), -4);
    EXPECT_FALSE(r.variant_dict().has_value());
}

}  // namespace
