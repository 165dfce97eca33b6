// The D-Bus client against the real session bus, and the Secret Service client against a
// real gnome-keyring. Suites named Keyring* and NoKeyring* run only through
// scripts/test_keyring (which sets BRIND_TEST_KEYRING); they skip in the ordinary run.

#include "platform/dbus.hpp"
#include "fixtures/keyring_mode.hpp"
#include "platform/runtime.hpp"
#include "platform/secret_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace brind {
namespace {

using namespace std::chrono_literals;

bool have_session_bus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

#define REQUIRE_BUS() \
    if (!have_session_bus()) GTEST_SKIP() << "no session bus (run under dbus-run-session)"

constexpr std::string_view k_bus = "org.freedesktop.DBus";
constexpr std::string_view k_bus_path = "/org/freedesktop/DBus";

// ---- D-Bus layer ----

TEST(DBusMessage, WriterAndReaderRoundTripTheSecretServiceTypes) {
    auto m = dbus::Message::method_call("org.example.Peer", "/org/example", "org.example.Iface", "Do");
    {
        dbus::Writer w(m);
        w.string("héllo")
            .object_path("/org/example/item/1")
            .boolean(true)
            .bytes(std::string("\x00\x01\xff", 3))
            .bytes("")
            .string_array({"a", "b"})
            .object_path_array({"/x", "/y/z"})
            .string_dict({{"service", "s"}, {"username", "u"}})
            .variant_string_dict({{"k", "v"}})
            .open_struct().object_path("/s").bytes("iv").bytes("ct").string("text/plain").close();
        ASSERT_FALSE(w.error()) << w.error()->message();
    }
    EXPECT_EQ(m.signature(), "sobayayasaoa{ss}v(oayays)");

    dbus::Reader r(m);
    EXPECT_EQ(r.string().value(), "héllo");
    EXPECT_EQ(r.object_path().value(), "/org/example/item/1");
    EXPECT_TRUE(r.boolean().value());
    EXPECT_EQ(r.bytes().value(), std::string("\x00\x01\xff", 3));
    EXPECT_EQ(r.bytes().value(), "");
    EXPECT_EQ(r.string_array().value(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.object_path_array().value(), (std::vector<std::string>{"/x", "/y/z"}));
    EXPECT_EQ(r.string_dict().value(), (std::map<std::string, std::string>{{"service", "s"}, {"username", "u"}}));
    auto v = r.enter().value();
    EXPECT_EQ(v.string_dict().value(), (std::map<std::string, std::string>{{"k", "v"}}));
    auto st = r.enter().value();
    EXPECT_EQ(st.object_path().value(), "/s");
    EXPECT_EQ(st.bytes().value(), "iv");
    EXPECT_EQ(st.bytes().value(), "ct");
    EXPECT_EQ(st.string().value(), "text/plain");
    EXPECT_TRUE(st.at_end());
    EXPECT_TRUE(r.at_end());

    // A wrong type is an error, not a crash or a default value.
    dbus::Reader again(m);
    auto wrong = again.object_path();
    ASSERT_FALSE(wrong);
    EXPECT_EQ(dbus::error_name(wrong.error()), dbus::k_error_bad_reply);
}

TEST(DBusMessage, WriterRefusesValuesLibdbusWouldAbortOn) {
    struct Case {
        const char* what;
        std::function<void(dbus::Writer&)> write;
    };
    const Case cases[] = {
        {"invalid UTF-8", [](dbus::Writer& w) { w.string("ok\xff"); }},
        {"embedded NUL", [](dbus::Writer& w) { w.string(std::string("a\0b", 3)); }},
        {"bad object path", [](dbus::Writer& w) { w.object_path("not/a/path"); }},
        {"trailing slash", [](dbus::Writer& w) { w.object_path("/a/"); }},
        {"bad text inside a dict", [](dbus::Writer& w) { w.string_dict({{"k", "\xc3"}}); }},
        {"unclosed container", [](dbus::Writer& w) { w.open_struct().string("x"); }},
        {"close without open", [](dbus::Writer& w) { w.close(); }},
    };
    for (const auto& c : cases) {
        auto m = dbus::Message::method_call("org.example.Peer", "/org/example", "org.example.Iface", "Do");
        dbus::Writer w(m);
        c.write(w);
        w.string("after");  // ignored once refused
        ASSERT_TRUE(w.error()) << c.what;
        EXPECT_EQ(dbus::error_name(*w.error()), dbus::k_error_invalid_value) << c.what;
    }
    // Invalid names give an empty message rather than an abort.
    EXPECT_FALSE(dbus::Message::method_call("bad name", "/", "a.b", "M"));
    EXPECT_FALSE(dbus::Message::method_call("a.b", "/", "a.b", "bad-member"));
}

TEST(DBusConnection, CallsTheBusAndReportsErrorNames) {
    REQUIRE_BUS();
    auto conn = dbus::Connection::open_session();
    ASSERT_TRUE(conn) << conn.error().message();
    const std::string me = (*conn)->unique_name();
    ASSERT_FALSE(me.empty());

    auto m = dbus::Message::method_call(k_bus, k_bus_path, k_bus, "GetNameOwner");
    dbus::Writer w(m);
    w.string(me);
    auto reply = (*conn)->call(m, w, 5s);
    ASSERT_TRUE(reply) << reply.error().message();
    dbus::Reader r(*reply);
    EXPECT_EQ(r.string().value(), me);

    auto m2 = dbus::Message::method_call(k_bus, k_bus_path, k_bus, "GetNameOwner");
    dbus::Writer w2(m2);
    w2.string("org.example.NobodyOwnsThis");
    auto none = (*conn)->call(m2, w2, 5s);
    ASSERT_FALSE(none);
    EXPECT_EQ(dbus::error_name(none.error()), dbus::k_error_name_has_no_owner);

    auto m3 = dbus::Message::method_call("org.example.NobodyOwnsThis", "/", "org.example.I", "M");
    auto unknown = (*conn)->call(m3, 5s);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(dbus::error_name(unknown.error()), dbus::k_error_service_unknown);

    // A refused argument is reported before anything is sent.
    auto m4 = dbus::Message::method_call(k_bus, k_bus_path, k_bus, "GetNameOwner");
    dbus::Writer w4(m4);
    w4.string("\xff");
    auto refused = (*conn)->call(m4, w4, 5s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(dbus::error_name(refused.error()), dbus::k_error_invalid_value);
}

TEST(DBusConnection, WaitsForAMatchingSignalAndStopsOnTimeoutOrCancel) {
    REQUIRE_BUS();
    auto listener = dbus::Connection::open_session().value();
    auto sender = dbus::Connection::open_session().value();
    const std::string rule = dbus::signal_rule("/org/example/prompt/1", "org.example.Prompt", "Completed");
    ASSERT_TRUE(listener->add_match(rule));
    auto is_completed = [](const dbus::Message& msg) {
        return msg.is_signal("org.example.Prompt", "Completed") && msg.path() == "/org/example/prompt/1";
    };

    // A signal on another path (also matched by nothing) and then the awaited one.
    auto other = dbus::Message::signal("/org/example/prompt/2", "org.example.Prompt", "Completed");
    ASSERT_TRUE(sender->send(other));
    auto sig = dbus::Message::signal("/org/example/prompt/1", "org.example.Prompt", "Completed");
    {
        dbus::Writer w(sig);
        w.boolean(false).variant_string("done");
    }
    ASSERT_TRUE(sender->send(sig));
    auto got = listener->wait_for(is_completed, 30s);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(*got);
    dbus::Reader r(**got);
    EXPECT_FALSE(r.boolean().value());
    EXPECT_EQ(r.enter().value().string().value(), "done");

    // Nothing more arrives: a short timeout gives nothing.
    auto timed_out = listener->wait_for(is_completed, 50ms);
    ASSERT_TRUE(timed_out);
    EXPECT_FALSE(*timed_out);

    // A cancel flag raised from another thread ends a long wait.
    runtime::CancelFlag cancel;
    std::thread raiser([&] { cancel.raise(); });
    auto cancelled = listener->wait_for(is_completed, 600s, &cancel);
    raiser.join();
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(*cancelled);
    EXPECT_TRUE(listener->remove_match(rule));
}

// ---- Secret Service against gnome-keyring ----

const secret_store::Attributes k_attrs = {{"service", "brind-test"}, {"username", "store-user"}};

constexpr std::string_view k_secret_bus = "org.freedesktop.secrets";
constexpr std::string_view k_secret_path = "/org/freedesktop/secrets";
constexpr std::string_view k_secret_iface = "org.freedesktop.Secret.Service";

// Calls a Secret Service method with one argument written by `write`; the reply.
dbus::Message service_call(std::string_view member, const std::function<void(dbus::Writer&)>& write) {
    auto conn = dbus::Connection::open_session().value();
    auto m = dbus::Message::method_call(k_secret_bus, k_secret_path, k_secret_iface, member);
    dbus::Writer w(m);
    write(w);
    auto reply = conn->call(m, w, 10s);
    EXPECT_TRUE(reply) << member << ": " << (reply ? "" : reply.error().message());
    return reply ? *reply : dbus::Message();
}

std::string default_collection() {
    auto reply = service_call("ReadAlias", [](dbus::Writer& w) { w.string("default"); });
    return dbus::Reader(reply).object_path().value();
}

std::size_t count_items(const secret_store::Attributes& attrs) {
    auto reply = service_call("SearchItems", [&](dbus::Writer& w) { w.string_dict(attrs); });
    dbus::Reader r(reply);
    return r.object_path_array().value().size() + r.object_path_array().value().size();
}

class KeyringSecretStore : public ::testing::TestWithParam<std::string> {};

TEST_P(KeyringSecretStore, StoresReplacesReadsAndRemoves) {
    REQUIRE_KEYRING();
    secret_store::Options options;
    if (!GetParam().empty()) options.algorithm = GetParam();
    auto client = secret_store::Client::connect(options);
    ASSERT_TRUE(client) << client.error().long_form();
    EXPECT_EQ((*client)->algorithm(), GetParam().empty() ? secret_store::k_algorithm_dh : GetParam());

    // Lengths around the cipher's 16-byte block, empty, and text beyond ASCII.
    const std::string secrets[] = {"", "x", "0123456789abcde", "0123456789abcdef", "0123456789abcdefg",
                                   "ключ-🔑", std::string(5000, 'k')};
    for (const auto& secret : secrets) {
        ASSERT_TRUE((*client)->store(k_attrs, "brind test", secret, {{"extra", "kept"}}));
        auto read = (*client)->lookup(k_attrs);
        ASSERT_TRUE(read) << read.error().long_form();
        ASSERT_TRUE(*read);
        EXPECT_EQ(**read, secret);
    }
    // Every store replaced the one item; the extra attribute is on it.
    EXPECT_EQ(count_items(k_attrs), 1u);
    auto with_extra = k_attrs;
    with_extra["extra"] = "kept";
    EXPECT_EQ(count_items(with_extra), 1u);

    // A second client (another session) reads what the first wrote.
    auto other = secret_store::Client::connect().value();
    EXPECT_EQ(other->lookup(k_attrs).value(), std::string(5000, 'k'));

    EXPECT_TRUE((*client)->exists(k_attrs).value());
    ASSERT_TRUE((*client)->remove(k_attrs));
    EXPECT_FALSE((*client)->exists(k_attrs).value());
    EXPECT_EQ((*client)->lookup(k_attrs).value(), std::nullopt);
    EXPECT_TRUE((*client)->remove(k_attrs));  // nothing to remove is fine
}

INSTANTIATE_TEST_SUITE_P(Keyring, KeyringSecretStore,
                         ::testing::Values(std::string(), std::string(secret_store::k_algorithm_plain)),
                         [](const auto& info) { return info.param.empty() ? std::string("Encrypted") : info.param; });

TEST(KeyringSharedSecretStore, SharedClientServesEveryOperation) {
    REQUIRE_KEYRING();
    const secret_store::Attributes attrs = {{"service", "brind-test"}, {"username", "shared"}};
    ASSERT_TRUE(secret_store::store(attrs, "shared", "s3cret"));
    EXPECT_EQ(secret_store::lookup(attrs).value(), "s3cret");
    EXPECT_TRUE(secret_store::exists(attrs).value());
    ASSERT_TRUE(secret_store::remove(attrs));
    EXPECT_FALSE(secret_store::exists(attrs).value());
    // A label that cannot travel over D-Bus is a store failure, not a crash.
    auto bad = secret_store::store(attrs, "bad\xff", "x");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with(secret_store::k_failure_prefix)) << bad.error().message();
}

// Runs in a keyring of its own (it locks the default collection for good).
TEST(KeyringLockedSecretStore, LockedCollectionIsAnErrorNeverAbsent) {
    REQUIRE_KEYRING();
    auto client = secret_store::Client::connect().value();
    ASSERT_TRUE(client->store(k_attrs, "locked", "before"));
    const std::string collection = default_collection();
    service_call("Lock", [&](dbus::Writer& w) { w.object_path_array({collection}); });

    // The unlock prompt cannot be shown here (no display), so it ends dismissed.
    auto read = client->lookup(k_attrs);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message().starts_with("Platform secure storage failure: the collection is locked"))
        << read.error().message();
    auto exists = client->exists(k_attrs);
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().message(), "Platform secure storage failure: the collection is locked");
    auto stored = client->store(k_attrs, "locked", "after");
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().message().starts_with("Platform secure storage failure: the collection is locked"));
    // A new entry cannot go into the locked collection either.
    auto fresh = client->store({{"service", "brind-test"}, {"username", "new"}}, "new", "x");
    ASSERT_FALSE(fresh);
    EXPECT_TRUE(fresh.error().message().starts_with(secret_store::k_failure_prefix)) << fresh.error().message();
}

// Runs in a keyring of its own (it deletes the default collection).
TEST(KeyringNoDefaultSecretStore, MissingDefaultCollectionIsCreatedThroughAPrompt) {
    REQUIRE_KEYRING();
    auto conn = dbus::Connection::open_session().value();
    auto del = dbus::Message::method_call(k_secret_bus, default_collection(), "org.freedesktop.Secret.Collection",
                                          "Delete");
    ASSERT_TRUE(conn->call(del, 10s));
    ASSERT_EQ(default_collection(), "/");
    // Creating "Login" asks for a password through a prompt, which cannot be shown here:
    // the store fails and says why instead of reporting success.
    auto stored = secret_store::store({{"service", "brind-test"}, {"username", "nodefault"}}, "l", "x");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message(), "Platform secure storage failure: the create prompt was dismissed");
}

TEST(NoKeyringSecretStore, NoServiceOnTheBusIsAnAccessError) {
    REQUIRE_NO_KEYRING();
    const std::string expected =
        "Couldn't access platform secure storage: no secret service is running on the session bus. Keys are kept in the "
        "desktop's keyring: install a keyring that offers the Secret Service, and unlock it.";
    auto client = secret_store::Client::connect();
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), expected);
    ASSERT_TRUE(client.error().cause());
    EXPECT_EQ(dbus::error_name(*client.error().cause()), dbus::k_error_service_unknown);

    auto stored = secret_store::store(k_attrs, "l", "x");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message(), expected);
    auto read = secret_store::lookup(k_attrs);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), expected);
}

}  // namespace
}  // namespace brind
