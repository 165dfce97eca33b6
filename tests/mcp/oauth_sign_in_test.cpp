// Connector sign-in with OAuth. The rules are checked as tables; the flow runs against a real
// authorization server (oidc-provider, its issuer under a path) in front of which a scripted
// MCP server demands tokens issued for its own address (tests/mcp/npm/oauth_servers.mjs). The
// browser is a stand-in xdg-open that clicks through the login and consent pages with curl.
// Suites named Keyring* run only through scripts/test_keyring.
#include "mcp/oauth_sign_in.hpp"

#include "commands/dispatcher.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "mcp/connector_servers.hpp"
#include "mcp/live_servers.hpp"
#include "mcp/mcp_commands.hpp"
#include "mcp/sign_in_return.hpp"
#include "mcp_servers.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "state/credentials.hpp"
#include "state/paths.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>

#include <algorithm>
#include <future>
#include <sstream>
#include <thread>

using namespace brind;

namespace {

constexpr auto k_generous = std::chrono::seconds(60);

using brind::testing::eventually;

std::string lines_of(const std::string& path) { return files::read_file(path).value_or(""); }

}  // namespace

TEST(OAuthRules, WellKnownAddressesInsertTheSuffixBeforeThePath) {
    struct Case {
        std::string base;
        std::vector<std::string> expected;
    } cases[] = {
        {"https://mcp.example/mcp/", {"https://mcp.example/.well-known/x/mcp", "https://mcp.example/.well-known/x"}},
        {"https://mcp.example:8443/a/b?q=1#f",
         {"https://mcp.example:8443/.well-known/x/a/b", "https://mcp.example:8443/.well-known/x"}},
        {"https://mcp.example:443/", {"https://mcp.example/.well-known/x"}},
        {"https://mcp.example", {"https://mcp.example/.well-known/x"}},
        {"http://127.0.0.1:8000", {"http://127.0.0.1:8000/.well-known/x"}},
        {"http://127.0.0.1:8000/?q=1#f", {"http://127.0.0.1:8000/.well-known/x"}},
        {"https://auth.example//", {"https://auth.example/.well-known/x"}},
        {"not a url", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(mcp::well_known_urls(c.base, "x", mcp::RootForm::also), c.expected) << c.base;
    // A sign-in server whose issuer has a path is asked there only.
    EXPECT_EQ(mcp::well_known_urls("https://auth.example/tenant/", "x", mcp::RootForm::without_path_only),
              std::vector<std::string>{"https://auth.example/.well-known/x/tenant"});
    EXPECT_EQ(mcp::well_known_urls("https://auth.example/", "x", mcp::RootForm::without_path_only),
              std::vector<std::string>{"https://auth.example/.well-known/x"});
}

TEST(OAuthRules, MetadataAddressFromWwwAuthenticate) {
    struct Case {
        std::string header;
        std::optional<std::string> address;
    } cases[] = {
        {R"(Bearer resource_metadata="https://m.example/prm")", "https://m.example/prm"},
        {R"(Bearer error="invalid_token", resource_metadata="https://m.example/a b,c")", "https://m.example/a b,c"},
        {R"(Bearer resource_metadata="https://m.example/open)", "https://m.example/open"},
        {"Bearer resource_metadata=https://m.example/p, error=x", "https://m.example/p"},
        {"Bearer resource_metadata=https://m.example/p realm=x", "https://m.example/p"},
        {"Bearer resource_metadata=", std::nullopt},
        {R"(Bearer resource_metadata="")", std::nullopt},
        {"Bearer Resource_Metadata=https://m.example/p", std::nullopt},
        {"Bearer resource_metadata=https://m.example/\xc3\xa9", std::nullopt},
        {"Bearer\tresource_metadata=https://m.example/p", "https://m.example/p"},
    };
    for (const auto& c : cases) EXPECT_EQ(mcp::resource_metadata_address(c.header), c.address) << c.header;
}

TEST(OAuthRules, ScopesAskedForByWwwAuthenticate) {
    using L = std::vector<std::string>;
    struct Case {
        std::string header;
        L scopes;
    } cases[] = {
        {R"(Bearer error="invalid_token", scope="mcp files:read", resource_metadata="https://m.example/prm")",
         L{"mcp", "files:read"}},
        {"Bearer scope=mcp, error=x", L{"mcp"}},
        {"Bearer realm=x scope=mcp", L{"mcp"}},
        {"Bearer\tscope=\"a  b\"", L{"a", "b"}},
        {R"(Bearer resource_scope="x", scope="y")", L{"y"}},
        {R"(Bearer resource_scope="x")", L{}},
        {R"(Bearer scope="")", L{}},
        {R"(Bearer resource_metadata="https://m.example/prm")", L{}},
        {"Bearer scope=\"caf\xc3\xa9\"", L{}},
    };
    for (const auto& c : cases) EXPECT_EQ(mcp::challenge_scopes(c.header), c.scopes) << c.header;
}

TEST(OAuthRules, ClientAuthenticationMethodAskedFor) {
    using L = std::vector<std::string>;
    EXPECT_EQ(mcp::choose_client_auth_method(L{}), "none");
    EXPECT_EQ(mcp::choose_client_auth_method(L{"client_secret_basic", "none"}), "none");
    EXPECT_EQ(mcp::choose_client_auth_method(L{"client_secret_basic", "client_secret_post"}), "client_secret_post");
    EXPECT_EQ(mcp::choose_client_auth_method(L{"private_key_jwt"}), "client_secret_basic");
}

TEST(OAuthRules, PkceValuesAndTheAuthorizationAddress) {
    // RFC 7636, appendix B.
    EXPECT_EQ(mcp::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    for (auto [bytes, chars] : {std::pair{32u, 43u}, std::pair{16u, 22u}}) {
        auto a = mcp::random_url_token(bytes), b = mcp::random_url_token(bytes);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->size(), chars);
        EXPECT_NE(*a, *b);
        EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
    }

    const mcp::FormPairs params{{"scope", "read write"}, {"resource", "https://m.example/mcp?x=1&y"}};
    struct Case {
        std::string endpoint, expected;
    } cases[] = {
        {"https://a.example/auth", "https://a.example/auth?scope=read+write&resource=https%3A%2F%2Fm.example%2Fmcp%3Fx%3D1%26y"},
        {"https://a.example/auth?tenant=7", "https://a.example/auth?tenant=7&scope=read+write&resource=https%3A%2F%2Fm.example%2Fmcp%3Fx%3D1%26y"},
        {"https://a.example/auth?", "https://a.example/auth?scope=read+write&resource=https%3A%2F%2Fm.example%2Fmcp%3Fx%3D1%26y"},
        {"https://a.example/auth#top", "https://a.example/auth?scope=read+write&resource=https%3A%2F%2Fm.example%2Fmcp%3Fx%3D1%26y#top"},
    };
    for (const auto& c : cases) EXPECT_EQ(mcp::build_authorization_url(c.endpoint, params).value_or("<error>"), c.expected);
    auto bad = mcp::build_authorization_url("/auth", params);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "the sign-in server's page address is not valid");
}

TEST(OAuthSignInJob, OnlyAStoredHostedConnectorStartsASignIn) {
    brind::testing::TempDir dir{"brind-sign-in-job"};
    mcp::Connector local;
    local.id = "local";
    local.kind = "stdio";
    local.command = "node";
    ASSERT_TRUE(mcp::save_connectors_file(dir.path(), {local}));
    const auto generation = mcp::sign_in_generation().load();

    auto missing = mcp::connectors_sign_in_job(dir.path(), "nosuch");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "no connector nosuch");
    auto stdio = mcp::connectors_sign_in_job(dir.path(), "local");
    ASSERT_FALSE(stdio);
    EXPECT_EQ(stdio.error().message(), "only a hosted connector signs in");
    // Neither got as far as starting a sign-in.
    EXPECT_EQ(mcp::sign_in_generation().load(), generation);
}

namespace {

// The sign-in server and the guarded MCP server, one node process; the browser on PATH.
class OAuthServers : public ::testing::Test {
protected:
    void SetUp() override {
        BRIND_REQUIRE_MCP_SERVERS();
        if (!std::filesystem::exists(brind::testing::mcp_npm_dir() + "/node_modules/oidc-provider"))
            GTEST_SKIP() << "oidc-provider is not installed (run npm ci in tests/mcp/npm)";
        env_.set("PATH", ((BRIND_MCP_TEST_SCRIPTS + "/browser:") + std::getenv("PATH")).c_str());
        env_.set("SHELL", "/bin/sh");
        env_.set("BRIND_BROWSER_LOG", browser_log().c_str());
        env_.set("BRIND_BROWSER_PAGE", (dir_.path() / "page").c_str());
        open_trap();
        servers_ = std::make_unique<brind::testing::HttpServerChild>(
            std::vector<std::string>{"node", brind::testing::mcp_npm_dir() + "/oauth_servers.mjs", start_mode(),
                                     std::to_string(trap_port_)},
            std::vector<std::pair<std::string, std::string>>{}, "ports ", true);
        ASSERT_TRUE(servers_->running()) << servers_->seen();
        std::istringstream in(servers_->seen().substr(servers_->seen().find("ports ") + 6));
        in >> auth_port_ >> mcp_port_;
        ASSERT_GT(mcp_port_, 0);
        mcp::stop_all_connector_servers();
    }
    void TearDown() override { mcp::stop_all_connector_servers(); }

    // The sign-in server's set-up, fixed at its start.
    virtual std::string start_mode() const { return "ok"; }
    std::string resource() const { return "http://127.0.0.1:" + std::to_string(mcp_port_) + "/mcp"; }
    std::string browser_log() const { return (dir_.path() / "browser.log").string(); }
    std::string control(const std::string& what) {
        httplib::Client c("127.0.0.1", mcp_port_);
        auto r = c.Get("/control/" + what);
        return r ? r->body : "<unreachable>";
    }
    // A listener on 127.0.0.2 that nothing may ever connect to.
    void open_trap() {
        trap_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(0x7F000002);
        ASSERT_EQ(::bind(trap_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(trap_.get(), 4), 0);
        socklen_t len = sizeof addr;
        ::getsockname(trap_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        trap_port_ = ntohs(addr.sin_port);
    }
    bool trap_was_reached() const {
        process::UniqueFd c(::accept4(trap_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return static_cast<bool>(c);
    }

    brind::testing::ScopedEnv env_;
    brind::testing::TempDir dir_{"brind-oauth"};
    std::unique_ptr<brind::testing::HttpServerChild> servers_;
    process::UniqueFd trap_;
    int trap_port_ = 0, auth_port_ = 0, mcp_port_ = 0;
};

}  // namespace

TEST_F(OAuthServers, SignInServersThatCannotBeTrustedAreRefusedBeforeTheBrowserOpens) {
    struct Case {
        std::string mode, failure;
    } cases[] = {
        {"issuer-mismatch", "the sign-in server does not match this connector"},
        {"resource-mismatch", "the sign-in server does not match this connector"},
        {"path-metadata-names-origin", "the sign-in server does not match this connector"},
        {"metadata-redirected", "the sign-in server is not on https"},
        {"token-on-other-host", "the sign-in server is not on https"},
        {"no-registration", "this connector only signs in apps it already knows - add it with a token instead"},
        {"registration-400", "the sign-in server would not register the app (HTTP 400 Bad Request): invalid_redirect_uri"},
        {"registration-not-json", "the sign-in server would not register the app (HTTP 400 Bad Request): no reason given"},
        {"registration-without-id", "the sign-in server registered the app without an id"},
        {"no-s256", "the sign-in server does not offer the S256 code challenge"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(control("mode?" + c.mode), c.mode);
        auto r = mcp::sign_in_connector("guarded", resource());
        ASSERT_FALSE(r) << c.mode;
        EXPECT_EQ(r.error().message(), c.failure) << c.mode;
    }
    EXPECT_FALSE(trap_was_reached());
    EXPECT_EQ(lines_of(browser_log()), "");
}

TEST_F(OAuthServers, ANewSignInEndsTheWaitOfTheOneBefore) {
    env_.set("BRIND_BROWSER_MODE", "idle");
    auto first = std::async(std::launch::async, [&] { return mcp::sign_in_connector("guarded", resource()); });
    ASSERT_TRUE(eventually([&] { return !lines_of(browser_log()).empty(); }));
    auto second = std::async(std::launch::async, [&] { return mcp::sign_in_connector("guarded", resource()); });
    ASSERT_EQ(first.wait_for(k_generous), std::future_status::ready);
    auto r = first.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sign-in cancelled");

    ASSERT_TRUE(eventually([&] { return std::ranges::count(lines_of(browser_log()), '\n') == 2; }));
    EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    mcp::sign_in_generation().fetch_add(1);
    ASSERT_EQ(second.wait_for(k_generous), std::future_status::ready);
    auto r2 = second.get();
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().message(), "sign-in cancelled");

    // The address the browser got: the code request in its order, the connector as resource,
    // the protected resource's scopes.
    const std::string opened = lines_of(browser_log()).substr(0, lines_of(browser_log()).find('\n'));
    const std::string auth = "http://127.0.0.1:" + std::to_string(auth_port_) + "/oidc/auth?response_type=code&client_id=";
    EXPECT_TRUE(opened.starts_with(auth)) << opened;
    EXPECT_NE(opened.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos) << opened;
    EXPECT_NE(opened.find("%2Fcallback&code_challenge="), std::string::npos) << opened;
    EXPECT_NE(opened.find("&code_challenge_method=S256&state="), std::string::npos) << opened;
    EXPECT_TRUE(opened.ends_with("&resource=" + mcp::form_encode({{"", resource()}}).substr(1) + "&scope=mcp+offline_access"))
        << opened;

    // Discovery: the probe, the protected-resource document its header names, then the
    // issuer's well-known forms with the path inserted and after the path, never at the root:
    // an issuer with a path is not the root's.
    const std::string log = control("log");
    EXPECT_TRUE(log.starts_with("POST /mcp\nGET /.well-known/oauth-protected-resource/mcp\n"
                                "auth GET /.well-known/oauth-authorization-server/oidc\n"
                                "auth GET /.well-known/openid-configuration/oidc\n"
                                "auth GET /oidc/.well-known/openid-configuration\n"
                                "auth POST /oidc/reg\n"))
        << log;
}

// Discovery that must go on to the browser, and the scope the sign-in then asks for.
TEST_F(OAuthServers, TheRootMetadataMayNameTheOriginAndTheRefusalsScopeIsAskedFor) {
    env_.set("BRIND_BROWSER_MODE", "idle");
    struct Case {
        std::string mode, scope;
    } cases[] = {
        {"root-metadata", "mcp+offline_access"},
        {"root-metadata-named", "mcp+offline_access"},
        {"header-scope", "mcp"},
        {"root-issuer", "mcp+offline_access"},
    };
    const std::string resource_param = "&resource=" + mcp::form_encode({{"", resource()}}).substr(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(control("mode?" + c.mode), c.mode);
        ASSERT_TRUE(files::write_file_atomically(browser_log(), ""));
        auto signing_in = std::async(std::launch::async, [&] { return mcp::sign_in_connector("guarded", resource()); });
        EXPECT_TRUE(eventually([&] {
            return !lines_of(browser_log()).empty() ||
                   signing_in.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }));
        mcp::sign_in_generation().fetch_add(1);
        auto r = signing_in.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "sign-in cancelled");
        const std::string opened = lines_of(browser_log());
        EXPECT_NE(opened.find(resource_param + "&scope=" + c.scope + "\n"), std::string::npos) << opened;
    }
    // The last sign-in's server has no path: it is looked for at the root form, and its
    // issuer written with the "/" is the one its metadata names without.
    const std::string log = control("log");
    const std::string last = log.substr(std::min(log.rfind("POST /mcp\n"), log.size()));
    EXPECT_TRUE(last.starts_with("POST /mcp\nGET /.well-known/oauth-protected-resource/mcp\n"
                                 "GET /.well-known/oauth-authorization-server\n"))
        << last;
    EXPECT_NE(last.find("auth POST /oidc/reg\n"), std::string::npos) << last;
    EXPECT_EQ(last.find("/.well-known/oauth-authorization-server/"), std::string::npos) << last;
}

namespace {

class KeyringOAuthSignIn : public OAuthServers {
protected:
    void SetUp() override {
        if (const char* v = std::getenv("BRIND_TEST_KEYRING"); !v || std::string(v) != "1")
            GTEST_SKIP() << "needs scripts/test_keyring";
        OAuthServers::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        mcp::Connector c;
        c.id = "guarded";
        c.name = "Guarded";
        c.catalog = "custom-url";
        c.kind = "http";
        c.url = resource();
        ASSERT_TRUE(mcp::save_connectors_file(dir_.path(), {c}));
        auto services = std::make_shared<commands::Services>();
        services->data_dir = dir_.path();
        dispatcher_ = std::make_unique<commands::Dispatcher>(
            [](std::function<void()> task) { runtime::spawn(std::move(task)); }, services);
        mcp::register_mcp_commands(*dispatcher_);
    }
    void TearDown() override {
        OAuthServers::TearDown();
        mcp::delete_connector_sign_in("guarded");
    }

    shell::ReplyOutcome sign_in() {
        auto promise = std::make_shared<std::promise<shell::ReplyOutcome>>();
        auto future = promise->get_future();
        shell::Invocation call{"connectors_sign_in", nlohmann::json{{"id", "guarded"}}, "main",
                               shell::Reply([promise](shell::ReplyOutcome o) { promise->set_value(std::move(o)); })};
        EXPECT_TRUE(dispatcher_->dispatch_invoke(std::move(call)));
        EXPECT_EQ(future.wait_for(k_generous), std::future_status::ready);
        return future.get();
    }
    std::shared_ptr<mcp::McpClient> connected_client() {
        std::shared_ptr<mcp::McpClient> client;
        EXPECT_TRUE(eventually([&] {
            auto record = mcp::find_live_server("guarded");
            if (!record) return false;
            auto view = mcp::view_of(*record);
            client = view.client;
            return view.state == mcp::k_state_connected;
        }));
        return client;
    }
    static std::string echo(mcp::McpClient& client) {
        auto r = mcp::call_tool(client, "echo", nlohmann::json::object(), mcp::k_tool_call_wait);
        if (!r) return "<" + r.error().message() + ">";
        return (*r)["content"][0].value("text", "<no text>");
    }
    // The record as the keyring itself holds it.
    static std::string keyring_text() {
        process::SpawnOptions o;
        o.argv = {"secret-tool", "lookup", "service", state::app_identifier(), "username",
                  state::secret_account(mcp::sign_in_entry_name("guarded"))};
        auto out = process::run(std::move(o), std::chrono::seconds(30), nullptr);
        return out ? out->out : "";
    }

    std::unique_ptr<commands::Dispatcher> dispatcher_;
};

}  // namespace

TEST_F(KeyringOAuthSignIn, TheBrowserRoundTripStoresTheSignInOnlyInTheKeyringAndConnects) {
    // Everything the sign-in, the server's start and a tool call write to standard error.
    ::testing::internal::CaptureStderr();
    auto answer = sign_in();
    auto client = answer.ok ? connected_client() : nullptr;
    const std::string echoed = client ? echo(*client) : "<not connected>";
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_TRUE(answer.value.is_null());
    EXPECT_NE(lines_of((dir_.path() / "page").string()).find("Signed in"), std::string::npos);

    auto record = mcp::parse_sign_in(keyring_text());
    ASSERT_TRUE(record) << keyring_text();
    EXPECT_EQ(mcp::load_connector_sign_in("guarded"), *record);
    EXPECT_FALSE(record->access_token.empty());
    ASSERT_TRUE(record->refresh_token);
    EXPECT_TRUE(record->expires_at);
    EXPECT_EQ(record->auth_method, "none");
    EXPECT_EQ(record->resource, resource());
    EXPECT_EQ(record->token_endpoint, "http://127.0.0.1:" + std::to_string(auth_port_) + "/oidc/token");

    const auto stored = mcp::load_connectors(dir_.path());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].auth, "oauth");
    EXPECT_TRUE(stored[0].enabled);
    EXPECT_EQ(echoed, "hello from behind the sign-in");

    const std::string file = lines_of(mcp::connectors_file_path(dir_.path())->string());
    for (const std::string& secret : {record->access_token, *record->refresh_token}) {
        EXPECT_EQ(file.find(secret), std::string::npos);
        EXPECT_EQ(err.find(secret), std::string::npos);
        EXPECT_EQ(answer.value.dump().find(secret), std::string::npos);
    }
}

TEST_F(KeyringOAuthSignIn, ARefusedTokenIsRefreshedOnceAndTheSpentRefreshTokenIsDead) {
    ASSERT_TRUE(sign_in().ok);
    auto client = connected_client();
    ASSERT_TRUE(client);
    const auto before = mcp::load_connector_sign_in("guarded");
    ASSERT_TRUE(before && before->refresh_token);

    control("expire");
    EXPECT_EQ(echo(*client), "hello from behind the sign-in");
    const auto after = mcp::load_connector_sign_in("guarded");
    ASSERT_TRUE(after && after->refresh_token);
    EXPECT_NE(after->access_token, before->access_token);
    EXPECT_NE(*after->refresh_token, *before->refresh_token);
    EXPECT_EQ(after->client_id, before->client_id);
    // The code exchange and exactly one refresh reached the token endpoint.
    const std::string log = control("log");
    std::size_t token_requests = 0;
    for (std::size_t at = 0; (at = log.find("auth POST /oidc/token\n", at)) != std::string::npos; ++at) ++token_requests;
    EXPECT_EQ(token_requests, 2u) << log;

    // The rotated-out refresh token no longer works at the sign-in server.
    auto spent = mcp::request_connector_token(
        *before, {{"grant_type", "refresh_token"}, {"refresh_token", *before->refresh_token}, {"resource", resource()}});
    ASSERT_FALSE(spent);
    EXPECT_TRUE(spent.error().message().starts_with("the sign-in server refused (HTTP 400 Bad Request)"))
        << spent.error().message();
}

TEST_F(KeyringOAuthSignIn, AConnectorRemovedWhileTheBrowserIsOpenKeepsItsNewSignInButNoServer) {
    env_.set("BRIND_BROWSER_MODE", "idle");
    auto promise = std::make_shared<std::promise<shell::ReplyOutcome>>();
    auto future = promise->get_future();
    shell::Invocation call{"connectors_sign_in", nlohmann::json{{"id", " guarded "}}, "main",
                           shell::Reply([promise](shell::ReplyOutcome o) { promise->set_value(std::move(o)); })};
    ASSERT_TRUE(dispatcher_->dispatch_invoke(std::move(call)));
    ASSERT_TRUE(eventually([&] { return !lines_of(browser_log()).empty(); }));
    ASSERT_TRUE(mcp::save_connectors_file(dir_.path(), {}));

    // The user finishes in the browser only now.
    process::SpawnOptions browser;
    std::string opened = lines_of(browser_log());
    opened.pop_back();
    browser.argv = {"xdg-open", opened};
    browser.env_remove = {"BRIND_BROWSER_MODE"};
    ASSERT_TRUE(process::run(std::move(browser), k_generous, nullptr));
    ASSERT_EQ(future.wait_for(k_generous), std::future_status::ready);
    auto answer = future.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "the connector was removed while signing in");
    EXPECT_TRUE(mcp::load_connector_sign_in("guarded"));
    EXPECT_TRUE(mcp::load_connectors(dir_.path()).empty());
    EXPECT_FALSE(mcp::find_live_server("guarded"));
}

namespace {

class KeyringConfidentialSignIn : public KeyringOAuthSignIn {
protected:
    std::string start_mode() const override { return "confidential"; }
};

}  // namespace

namespace {

class KeyringHeaderScopeSignIn : public KeyringOAuthSignIn {
protected:
    std::string start_mode() const override { return "header-scope"; }
};

}  // namespace

// A server whose refusal asks for a scope its protected-resource document does not list takes
// only tokens that carry it.
TEST_F(KeyringHeaderScopeSignIn, TheScopeTheRefusalAsksForIsInTheToken) {
    auto answer = sign_in();
    ASSERT_TRUE(answer.ok) << answer.value;
    auto client = connected_client();
    ASSERT_TRUE(client);
    EXPECT_EQ(echo(*client), "hello from behind the sign-in");
}

// A server that knows only secret-holding clients: the secret it hands out at registration is
// kept with the sign-in in the keyring, sent in the Authorization header, and nowhere else.
TEST_F(KeyringConfidentialSignIn, TheClientSecretIsKeptWithTheSignInAndSentAsBasicAuth) {
    auto answer = sign_in();
    ASSERT_TRUE(answer.ok) << answer.value;
    auto record = mcp::load_connector_sign_in("guarded");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->auth_method, "client_secret_basic");
    ASSERT_TRUE(record->client_secret);
    auto client = connected_client();
    ASSERT_TRUE(client);
    control("expire");
    EXPECT_EQ(echo(*client), "hello from behind the sign-in");
    EXPECT_EQ(mcp::load_connector_sign_in("guarded")->client_secret, record->client_secret);
    EXPECT_EQ(lines_of(mcp::connectors_file_path(dir_.path())->string()).find(*record->client_secret), std::string::npos);
}
