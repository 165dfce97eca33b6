// Message arguments written and read back without a bus: the integer and double types, and
// variants read by their content type.
#include "platform/dbus.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

namespace dbus = brind::dbus;

TEST(DbusArguments, NumbersRoundTripAtTheirLimitsAndAWrongTypeIsABadReply) {
    auto m = dbus::Message::method_call("org.example.Peer", "/org/example", "org.example.Iface", "Numbers");
    dbus::Writer w(m);
    w.int32(std::numeric_limits<std::int32_t>::min())
        .int64(std::numeric_limits<std::int64_t>::min())
        .uint64(std::numeric_limits<std::uint64_t>::max())
        .float64(-0.5)
        .int32(7);
    ASSERT_FALSE(w.error().has_value());
    EXPECT_EQ(m.signature(), "ixtdi");

    dbus::Reader r(m);
    EXPECT_EQ(r.int32().value(), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(r.int64().value(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(r.uint64().value(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(r.float64().value(), -0.5);
    // An int32 read as any other width stays where it is.
    auto wrong = r.uint32();
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(dbus::error_name(wrong.error()), dbus::k_error_bad_reply);
    EXPECT_FALSE(r.int64().has_value());
    EXPECT_EQ(r.int32().value(), 7);
    EXPECT_TRUE(r.at_end());
}

TEST(DbusArguments, AVariantIsEnteredOnlyWithItsContentType) {
    auto m = dbus::Message::method_call("org.example.Peer", "/org/example", "org.example.Iface", "Variants");
    dbus::Writer w(m);
    w.open_variant("i").int32(-3).close();
    w.open_variant("(so)").open_struct().string(":1.5").object_path("/a/b").close().close();
    ASSERT_FALSE(w.error().has_value());

    dbus::Reader r(m);
    for (const char* other : {"u", "s", "v", "ai"}) {
        auto refused = r.variant(other);
        ASSERT_FALSE(refused.has_value()) << other;
        EXPECT_EQ(dbus::error_name(refused.error()), dbus::k_error_bad_reply) << other;
    }
    auto i = r.variant("i");
    ASSERT_TRUE(i.has_value());
    EXPECT_EQ(i->int32().value(), -3);
    auto ref = r.variant("(so)");
    ASSERT_TRUE(ref.has_value());
    auto fields = ref->enter();
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(fields->string().value(), ":1.5");
    EXPECT_EQ(fields->object_path().value(), "/a/b");
    EXPECT_TRUE(r.at_end());
    EXPECT_FALSE(r.variant("i").has_value()) << "nothing left";
}

}  // namespace
