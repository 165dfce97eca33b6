// Sign-in records and token requests. Suites named Keyring* run only through
// scripts/test_keyring (a throwaway unlocked gnome-keyring on a private bus); they skip in the
// ordinary run, which never touches a credential store.
#include "mcp/connector_sign_in.hpp"
#include "fixtures/keyring_mode.hpp"

#include "fixtures/temp_dir.hpp"
#include "mcp/connector_servers.hpp"
#include "fixtures/scoped_manual_clock.hpp"
#include "state/credentials.hpp"
#include "token_endpoint.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using namespace brind;

namespace {


mcp::ConnectorSignIn record_for(const std::string& endpoint, std::string method = "none") {
    mcp::ConnectorSignIn r;
    r.access_token = "access-0";
    r.refresh_token = "refresh-0";
    r.token_endpoint = endpoint;
    r.client_id = "client one";
    r.auth_method = std::move(method);
    r.resource = "";
    return r;
}

std::optional<std::string> entry(const std::string& name) {
    auto v = state::read_secret_entry(name);
    return v ? *v : std::nullopt;
}

}  // namespace

TEST(SignInRecord, TextKeepsTheMemberOrderAndReadsStrictly) {
    mcp::ConnectorSignIn r = record_for("https://auth.example/token");
    r.expires_at = 1'700'000'000;
    const std::string text = mcp::sign_in_text(r);
    EXPECT_EQ(text, R"({"access_token":"access-0","refresh_token":"refresh-0","expires_at":1700000000,)"
                    R"("token_endpoint":"https://auth.example/token","client_id":"client one","client_secret":null,)"
                    R"("auth_method":"none","resource":""})");
    EXPECT_EQ(mcp::parse_sign_in(" " + text + "\n"), r);

    const char* bad[] = {
        R"({"refresh_token":null,"token_endpoint":"t","client_id":"c","auth_method":"none","resource":""})",
        R"({"access_token":"a","access_token":"b","token_endpoint":"t","client_id":"c","auth_method":"none","resource":""})",
        R"({"access_token":"a","expires_at":-1,"token_endpoint":"t","client_id":"c","auth_method":"none","resource":""})",
        R"({"access_token":"a","token_endpoint":"t","client_id":"c","auth_method":"none"})",
        R"({"access_token":"a","token_endpoint":"t","client_id":"c","auth_method":"none","resource":""} x)",
    };
    for (const char* t : bad) EXPECT_FALSE(mcp::parse_sign_in(t)) << t;
}

TEST(TokenRequest, ClientAuthenticationAndPairsFollowTheMethod) {
    brind::testing::TokenEndpoint server;
    server.answer_with(200, R"({"access_token":"","token_type":"Bearer"})");
    const mcp::FormPairs pairs{{"grant_type", "refresh_token"}, {"refresh_token", "r t/+*"}, {"resource", ""}};
    struct Case {
        std::string method;
        std::optional<std::string> secret;
        std::string body, authorization;
    } cases[] = {
        {"client_secret_post", "s&=", "grant_type=refresh_token&refresh_token=r+t%2F%2B*&resource=&client_id=client+one&client_secret=s%26%3D", ""},
        {"client_secret_post", std::nullopt, "grant_type=refresh_token&refresh_token=r+t%2F%2B*&resource=&client_id=client+one", ""},
        {"client_secret_basic", std::nullopt, "grant_type=refresh_token&refresh_token=r+t%2F%2B*&resource=", "Basic Y2xpZW50IG9uZTo="},
        {"client_secret_basic", "p\xc3\xa9", "grant_type=refresh_token&refresh_token=r+t%2F%2B*&resource=", "Basic Y2xpZW50IG9uZTpww6k="},
        {"none", "ignored", "grant_type=refresh_token&refresh_token=r+t%2F%2B*&resource=&client_id=client+one", ""},
    };
    for (const auto& c : cases) {
        auto r = record_for(server.url(), c.method);
        r.client_secret = c.secret;
        auto answer = mcp::request_connector_token(r, pairs);
        ASSERT_TRUE(answer) << answer.error().long_form();
        EXPECT_EQ(answer->access_token, "");
        auto seen = server.seen().back();
        EXPECT_EQ(seen.body, c.body) << c.method;
        EXPECT_EQ(seen.authorization, c.authorization) << c.method;
        EXPECT_EQ(seen.content_type, "application/x-www-form-urlencoded");
        EXPECT_EQ(seen.user_agent, "BRINDLEMARSH/0.1.0");
    }
}

TEST(TokenRequest, RefusalsAndBadAnswersHaveTheirTexts) {
    brind::testing::TokenEndpoint server;
    struct Case {
        int status;
        std::string body, message;
    } cases[] = {
        {400, R"({"error":"invalid_grant"})", R"(the sign-in server refused (HTTP 400 Bad Request): {"error":"invalid_grant"})"},
        {599, std::string(300, 'e'), "the sign-in server refused (HTTP 599 <unknown status code>): " + std::string(200, 'e')},
        {200, R"({"access_token":"a","expires_in":"3600"})", "the sign-in server sent an answer without a token"},
        {200, R"({"access_token":"a","expires_in":1.5})", "the sign-in server sent an answer without a token"},
        {200, R"({"token_type":"Bearer"})", "the sign-in server sent an answer without a token"},
        {200, "<html>", "the sign-in server sent an answer without a token"},
    };
    for (const auto& c : cases) {
        server.answer_with(c.status, c.body);
        auto answer = mcp::request_connector_token(record_for(server.url()), {});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(), c.message);
    }
    server.answer_with(200, R"({"access_token":"a","refresh_token":"b","expires_in":60,"scope":"x"})");
    auto ok = mcp::request_connector_token(record_for(server.url()), {});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->refresh_token, "b");
    EXPECT_EQ(ok->expires_in, 60u);
}

// A redirect would send the form again, secrets included, to wherever it points: it is refused.
TEST(TokenRequest, ARedirectIsNotFollowed) {
    brind::testing::TokenEndpoint elsewhere, server;
    elsewhere.answer_with(200, R"({"access_token":"a"})");
    server.redirect_to(elsewhere.url());
    auto r = record_for(server.url(), "client_secret_post");
    r.client_secret = "s";
    auto answer = mcp::request_connector_token(r, {{"grant_type", "refresh_token"}, {"refresh_token", "r"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "the sign-in server refused (HTTP 307 Temporary Redirect): ");
    EXPECT_EQ(server.seen().size(), 1u);
    EXPECT_TRUE(elsewhere.seen().empty());
}

// Codes, verifiers and refresh tokens go only over https, or plain http to this computer.
TEST(TokenRequest, PlainHttpToAnotherHostIsRefusedUnsent) {
    brind::testing::TokenEndpoint server;
    server.answer_with(200, R"({"access_token":"a"})");
    const std::string port = std::to_string(server.port());
    const std::string refused[] = {
        server.url("127.0.0.2"),                              // loopback by address, not by name
        "http://localhost:x@127.0.0.1:" + port + "/token",    // user info
        "http://127.0.0.1.evil.example:" + port + "/token",
        "ftp://127.0.0.1:" + port + "/token",
        "not an address",
    };
    for (const auto& url : refused) {
        auto answer = mcp::request_connector_token(record_for(url), {});
        ASSERT_FALSE(answer) << url;
        EXPECT_EQ(answer.error().message(),
                  "the sign-in server's token address must use https (plain http only on this computer)");
    }
    EXPECT_TRUE(server.seen().empty());
    for (const auto& url : {server.url("127.0.0.1"), server.url("localhost"), server.url("LOCALHOST")})
        EXPECT_TRUE(mcp::request_connector_token(record_for(url), {})) << url;
}

TEST(KeyringSignIn, LongRecordsAreSplitAndOldPiecesGoAway) {
    REQUIRE_KEYRING();
    const std::string id = "split";
    mcp::ConnectorSignIn r = record_for("https://auth.example/token");
    const std::size_t base = mcp::sign_in_text(r).size();
    struct Case {
        std::size_t chars;  // of the whole text
        int pieces;  // 0: stored whole
    } cases[] = {{1001, 2}, {1000, 0}, {2500, 3}, {900, 0}};
    for (const auto& c : cases) {
        r.access_token = std::string(c.chars - base + std::string("access-0").size(), 'a');
        ASSERT_TRUE(mcp::save_connector_sign_in(id, r));
        auto main = entry("connector.split.oauth");
        ASSERT_TRUE(main);
        if (c.pieces) {
            EXPECT_EQ(*main, "\x01parts:" + std::to_string(c.pieces));
            EXPECT_EQ(entry("connector.split.oauth.part0")->size(), 1000u);
            EXPECT_EQ(entry("connector.split.oauth.part" + std::to_string(c.pieces - 1))->size(),
                      c.chars - 1000 * (c.pieces - 1));
        } else {
            EXPECT_EQ(main->size(), c.chars);
        }
        // No piece of an earlier, longer record is left behind.
        EXPECT_FALSE(entry("connector.split.oauth.part" + std::to_string(c.pieces)));
        EXPECT_EQ(mcp::load_connector_sign_in(id), r);
    }
    // Characters, not bytes: 900 two-byte characters fit one entry.
    r.access_token.clear();
    for (int i = 0; i < 300; ++i) r.access_token += "\xc3\xa9";
    ASSERT_TRUE(mcp::save_connector_sign_in(id, r));
    EXPECT_FALSE(entry("connector.split.oauth")->starts_with("\x01"));
    EXPECT_EQ(mcp::load_connector_sign_in(id), r);
    // Too long to store in the pieces a marker may name: refused, the old record kept.
    auto kept = r;
    r.access_token = std::string(64'001, 'z');
    auto saved = mcp::save_connector_sign_in(id, r);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "save the sign-in in the credential store");
    EXPECT_EQ(mcp::load_connector_sign_in(id), kept);

    mcp::delete_connector_sign_in(id);
    EXPECT_FALSE(mcp::load_connector_sign_in(id));
    EXPECT_FALSE(entry("connector.split.oauth"));
}

TEST(KeyringSignIn, BadMarkersReadAsNotSignedIn) {
    REQUIRE_KEYRING();
    const std::string text = mcp::sign_in_text(record_for("https://a.example/t"));
    ASSERT_TRUE(state::save_secret_to_keyring("connector.m.oauth.part0", text.substr(0, 10)));
    ASSERT_TRUE(state::save_secret_to_keyring("connector.m.oauth.part1", text.substr(10)));
    struct Case {
        std::string marker;
        bool signed_in;
    } cases[] = {
        {"\x01parts:2", true},  {"\x01parts:+2", true},  {"\x01parts:3", false}, {"\x01parts:-2", false},
        {"\x01parts:2a", false}, {"\x01parts:", false},  {"\x01parts:0", false},
        {"\x01parts:18446744073709551616", false},     // beyond 64 bits
        {"\x01parts:4000000000", false},               // a huge count is never walked
        {"\x01parts:65", false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(state::save_secret_to_keyring("connector.m.oauth", c.marker));
        EXPECT_EQ(mcp::load_connector_sign_in("m").has_value(), c.signed_in) << c.marker.substr(1);
    }
    // Deleting under a huge marker ends at once and removes what it can.
    ASSERT_TRUE(state::save_secret_to_keyring("connector.m.oauth", "\x01parts:4000000000"));
    mcp::delete_connector_sign_in("m");
    EXPECT_FALSE(entry("connector.m.oauth"));
    EXPECT_FALSE(entry("connector.m.oauth.part1"));
}

TEST(KeyringSignIn, RefreshKeepsWhatTheAnswerLeavesOut) {
    REQUIRE_KEYRING();
    brind::testing::ScopedManualClock clock(1'700'000'000'500ULL);
    brind::testing::TokenEndpoint server;
    auto r = record_for(server.url(), "client_secret_post");
    r.expires_at = 5;
    r.resource = "https://mcp.example/";
    ASSERT_TRUE(mcp::save_connector_sign_in("ref", r));

    server.answer_with(200, R"({"access_token":"new"})");
    auto token = mcp::refresh_connector_sign_in("ref");
    ASSERT_TRUE(token) << token.error().long_form();
    EXPECT_EQ(*token, "new");
    EXPECT_EQ(server.seen().back().body,
              "grant_type=refresh_token&refresh_token=refresh-0&resource=https%3A%2F%2Fmcp.example%2F&client_id=client+one");
    auto stored = mcp::load_connector_sign_in("ref");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->refresh_token, "refresh-0");
    EXPECT_FALSE(stored->expires_at);

    server.answer_with(200, R"({"access_token":"newer","refresh_token":"r2","expires_in":100})");
    ASSERT_TRUE(mcp::refresh_connector_sign_in("ref"));
    stored = mcp::load_connector_sign_in("ref");
    EXPECT_EQ(stored->refresh_token, "r2");
    EXPECT_EQ(stored->expires_at, 1'700'000'100u);

    // A refused refresh leaves the stored record as it was.
    server.answer_with(400, R"({"error":"invalid_grant"})");
    EXPECT_FALSE(mcp::refresh_connector_sign_in("ref"));
    EXPECT_EQ(mcp::load_connector_sign_in("ref"), stored);

    stored->refresh_token.reset();
    ASSERT_TRUE(mcp::save_connector_sign_in("ref", *stored));
    EXPECT_EQ(mcp::refresh_connector_sign_in("ref").error().message(), "sign in again");
    mcp::delete_connector_sign_in("ref");
    EXPECT_EQ(mcp::refresh_connector_sign_in("ref").error().message(), "not signed in");
}

// Two refreshes at once against a server that takes each refresh token once: the second
// must wait for the first and use its token instead of spending the old refresh token.
TEST(KeyringSignIn, TwoRefreshesAtOnceBothGetATokenAndTheNewestIsStored) {
    REQUIRE_KEYRING();
    brind::testing::TokenEndpoint server;
    server.accept_refresh_token("refresh-0");
    server.hold_refreshes(std::chrono::milliseconds(500));
    ASSERT_TRUE(mcp::save_connector_sign_in("twice", record_for(server.url())));

    Result<std::string> first = fail("not run"), second = fail("not run");
    std::thread a([&] { first = mcp::refresh_connector_sign_in("twice"); });
    std::thread b([&] { second = mcp::refresh_connector_sign_in("twice"); });
    a.join();
    b.join();
    ASSERT_TRUE(first) << first.error().long_form();
    ASSERT_TRUE(second) << second.error().long_form();
    EXPECT_EQ(server.overlapping(), 0);
    auto stored = mcp::load_connector_sign_in("twice");
    ASSERT_TRUE(stored);
    const std::string newest = "access-" + std::to_string(server.seen().size());
    EXPECT_EQ(stored->access_token, newest);
    EXPECT_EQ(stored->refresh_token, "refresh-" + std::to_string(server.seen().size()));
    EXPECT_TRUE(*first == newest || *second == newest);
    mcp::delete_connector_sign_in("twice");
}

TEST(KeyringSignIn, RemovingAConnectorDeletesItsSecretsAndSignIn) {
    REQUIRE_KEYRING();
    brind::testing::TempDir dir;
    mcp::Connector c;
    c.id = "gone";
    c.name = "Gone";
    c.catalog = "custom-url";
    c.kind = "http";
    c.secret_env = {"TOKEN", "OTHER"};
    c.secret_header = "header";
    mcp::Connector kept = c;
    kept.id = "kept";
    ASSERT_TRUE(mcp::save_connectors_file(dir.path(), {c, kept}));
    for (const char* name : {"connector.gone.TOKEN", "connector.gone.OTHER", "connector.gone.header", "connector.kept.TOKEN"})
        ASSERT_TRUE(state::save_secret_to_keyring(name, "s"));
    auto long_record = record_for("https://a.example/t");
    long_record.access_token = std::string(1500, 'a');
    ASSERT_TRUE(mcp::save_connector_sign_in("gone", long_record));

    ASSERT_TRUE(mcp::remove_connector(dir.path(), "gone"));
    for (const char* name : {"connector.gone.TOKEN", "connector.gone.OTHER", "connector.gone.header", "connector.gone.oauth",
                             "connector.gone.oauth.part0", "connector.gone.oauth.part1"})
        EXPECT_FALSE(entry(name)) << name;
    EXPECT_TRUE(entry("connector.kept.TOKEN"));
    auto list = mcp::load_connectors(dir.path());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "kept");
}
