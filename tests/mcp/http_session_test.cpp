// MCP sessions over streamable HTTP: the npm server-everything and the SDK's server on a
// loopback port, and a loopback wire server for every fault of the exchange.

#include "fixtures/wire_server.hpp"
#include "mcp_servers.hpp"
#include "platform/clock.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace brind;
namespace fx = brind::testing;
using nlohmann::json;
using namespace std::chrono_literals;
using fx::WireReply;
using fx::WireServer;
using fx::WireStep;

namespace {

std::shared_ptr<mcp::McpClient> open(mcp::HttpEndpoint endpoint) {
    auto client = mcp::McpClient::open_http(std::move(endpoint));
    EXPECT_TRUE(client);
    return client ? *client : nullptr;
}

mcp::HttpEndpoint endpoint(std::string url, std::optional<std::string> bearer = std::nullopt) {
    mcp::HttpEndpoint e;
    e.url = std::move(url);
    e.bearer = std::move(bearer);
    // Long enough that a client waiting for a limit instead of the answer shows as a hang.
    e.head_limit = 10min;
    e.body_limit = 10min;
    return e;
}

using brind::testing::first_text;

// The address of sdk_server.mjs in its http mode, from the "port N" line it printed.
std::string sdk_server_url(const fx::HttpServerChild& server) {
    const std::string& seen = server.seen();
    return "http://127.0.0.1:" + seen.substr(seen.find(' ') + 1, seen.find('\n') - 5) + "/mcp";
}

json answer_to(const fx::WireRequest& request, json result) {
    return {{"id", request.json().at("id")}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

}  // namespace

TEST(HttpSession, EverythingServerKeepsItsSessionEchoesAndReportsProgress) {
    BRIND_REQUIRE_MCP_SERVERS();
    const int port = fx::free_port();
    fx::HttpServerChild server({"node", fx::everything_script(), "streamableHttp"},
                                    {{"PORT", std::to_string(port)}}, "listening on port", false);
    ASSERT_TRUE(server.running()) << server.seen();
    auto client = open(endpoint("http://127.0.0.1:" + std::to_string(port) + "/mcp"));
    auto init = mcp::initialize_session(*client);
    ASSERT_TRUE(init) << init.error().message();
    const auto session = client->session_id();
    ASSERT_TRUE(session && !session->empty());

    // The server refuses any request of a session it does not know: these pass only with
    // the session id sent back.
    auto tools = mcp::list_tools(*client);
    ASSERT_TRUE(tools) << tools.error().message();
    EXPECT_GT(tools->size(), 5u);
    auto echo = mcp::call_tool(*client, "echo", {{"message", "over http"}}, mcp::k_tool_call_wait);
    ASSERT_TRUE(echo) << echo.error().message();
    EXPECT_EQ(first_text(*echo), "Echo: over http");

    std::vector<json> progress;
    auto slow = mcp::call_tool(*client, "trigger-long-running-operation", {{"duration", 1}, {"steps", 3}},
                               mcp::k_tool_call_wait, [&](const json& p) { progress.push_back(p); });
    ASSERT_TRUE(slow) << slow.error().message();
    EXPECT_NE(first_text(*slow).find("completed"), std::string::npos);
    EXPECT_EQ(progress.size(), 3u);
    EXPECT_EQ(client->session_id(), session);
}

TEST(HttpSession, ServerRequestsInsideAStreamAreAnswered) {
    BRIND_REQUIRE_MCP_SERVERS();
    fx::HttpServerChild server({"node", fx::mcp_npm_dir() + "/sdk_server.mjs", "http"}, {}, "\n", true);
    ASSERT_TRUE(server.running()) << server.seen();
    auto client = open(endpoint(sdk_server_url(server)));
    ASSERT_TRUE(mcp::initialize_session(*client));
    auto asked = mcp::call_tool(*client, "ask", json::object(), mcp::k_tool_call_wait);
    ASSERT_TRUE(asked) << asked.error().message();
    auto answers = json::parse(first_text(*asked));
    EXPECT_EQ(answers["ping"]["result"], json::object());
    EXPECT_EQ(answers["roots"]["result"]["roots"], json::array());
    EXPECT_NE(answers["sampling"]["error"].get<std::string>().find("not supported by this client"), std::string::npos);
}

TEST(HttpSession, TheSdkServerSeesOneConnectionForAWholeSession) {
    BRIND_REQUIRE_MCP_SERVERS();
    fx::HttpServerChild server({"node", fx::mcp_npm_dir() + "/sdk_server.mjs", "http"}, {}, "\n", true);
    ASSERT_TRUE(server.running()) << server.seen();
    auto client = open(endpoint(sdk_server_url(server)));
    ASSERT_TRUE(mcp::initialize_session(*client));
    ASSERT_TRUE(mcp::list_tools(*client));
    std::string counted;
    for (int i = 0; i < 20; ++i) {
        auto r = mcp::call_tool(*client, "connections", json::object(), mcp::k_tool_call_wait);
        ASSERT_TRUE(r) << r.error().message();
        counted = first_text(*r);
    }
    EXPECT_EQ(counted, "1");
}

TEST(HttpSession, RequestsCarryTheExactMessageAndHeaders) {
    WireServer wire;
    wire.on_request([](const fx::WireRequest& r) {
        return WireReply::json(200, answer_to(r, json::object()), {{"mcp-session-id", "s-1"}});
    });
    auto client = open(endpoint(wire.base_url("/mcp"), "tok"));
    ASSERT_TRUE(mcp::send_mcp_request(*client, "initialize", mcp::initialize_params(), 1s));
    ASSERT_TRUE(mcp::send_mcp_request(*client, "tools/list", json::object(), 1s));
    auto requests = wire.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto id = requests[0].json().at("id").get<std::uint64_t>();
    EXPECT_EQ(requests[0].body, R"({"id":)" + std::to_string(id) +
                                    R"(,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
                                    R"("clientInfo":{"name":"BRINDLEMARSH","version":"0.1.0"},"protocolVersion":"2025-06-18"}})");
    EXPECT_EQ(requests[1].json().at("id"), id + 1);
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].header("accept"), "application/json, text/event-stream");
    EXPECT_EQ(requests[0].header("mcp-protocol-version"), "2025-06-18");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(requests[0].header("mcp-session-id"), std::nullopt);
    EXPECT_EQ(requests[1].header("mcp-session-id"), "s-1");
    EXPECT_EQ(requests[0].header("user-agent"), std::nullopt);
}

// One exchange per row, each against a fresh wire server playing one reply.
TEST(HttpSession, ExchangeFaults) {
    const std::string big(20u << 20, 'x');
    struct Case {
        std::string name;
        std::function<WireReply(const fx::WireRequest&)> reply;
        std::optional<std::string> bearer;
        std::optional<json> result;
        std::string error;
        bool needs_sign_in = false;
    } cases[] = {
        {"202 with a body", [](const fx::WireRequest&) { return WireReply::text(202, "ignored"); },
         std::nullopt, std::nullopt, "no answer to tools/call"},
        {"401 without a token", [](const fx::WireRequest&) { return WireReply::text(401, "no"); }, std::nullopt, std::nullopt,
         "sign in to use this connector", true},
        {"401 with a token", [](const fx::WireRequest&) { return WireReply::text(401, "no"); }, "tok", std::nullopt,
         "the connector refused the token (HTTP 401 Unauthorized) - check it in Customize → Connectors"},
        {"403", [](const fx::WireRequest&) { return WireReply::text(403, "no"); }, std::nullopt, std::nullopt,
         "the connector refused the token (HTTP 403 Forbidden) - check it in Customize → Connectors"},
        {"500 with a long body", [](const fx::WireRequest&) { return WireReply::text(500, std::string(290, 'a') + "ééééééééééééééé"); },
         std::nullopt, std::nullopt, "the connector answered HTTP 500 Internal Server Error: " + std::string(290, 'a') + "éééééééééé"},
        {"599", [](const fx::WireRequest&) { return WireReply::text(599, "x"); }, std::nullopt, std::nullopt,
         "the connector answered HTTP 599 <unknown status code>: x"},
        {"not JSON", [](const fx::WireRequest&) { return WireReply::text(200, "{\"a\":1} trailing"); }, std::nullopt, std::nullopt,
         "the connector sent something that is not JSON"},
        {"empty body", [](const fx::WireRequest&) { return WireReply::text(200, ""); }, std::nullopt, std::nullopt,
         "the connector sent something that is not JSON"},
        {"event stream under a JSON type",
         [](const fx::WireRequest& r) { auto w = WireReply::text(200, "data: " + answer_to(r, 1).dump() + "\n\n");
                       w.headers = {{"content-type", "application/json"}}; return w; },
         std::nullopt, std::nullopt, "the connector sent something that is not JSON"},
        {"stream: progress, other id, string id, then the answer",
         [](const fx::WireRequest& r) {
             const auto id = r.json().at("id");
             return WireReply::events({{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", json::object()}},
                                       {{"id", id.get<std::uint64_t>() + 100}, {"jsonrpc", "2.0"}, {"result", 0}},
                                       {{"id", std::to_string(id.get<std::uint64_t>())}, {"jsonrpc", "2.0"}, {"result", 0}},
                                       answer_to(r, "the one")}, false);
         },
         std::nullopt, json("the one"), ""},
        {"stream: multi-line data, CRLF, no space, no final blank line",
         [](const fx::WireRequest& r) {
             WireReply w;
             w.headers = {{"content-type", "text/event-stream; charset=utf-8"}};
             const auto id = r.json().at("id").dump();
             w.steps.push_back(WireStep::data(": comment\r\nevent: message\r\ndata:{\"id\":" + id + ",\r\ndata:   \"jsonrpc\":\"2.0\",\r\ndata: \"result\":{\"joined\":true}}"));
             return w;
         },
         std::nullopt, json{{"joined", true}}, ""},
        {"stream without an answer", [](const fx::WireRequest&) { return WireReply::events({{{"jsonrpc", "2.0"}, {"method", "x"}}}, false); },
         std::nullopt, std::nullopt, "no answer to tools/call"},
        {"stream held open after the answer",
         [](const fx::WireRequest& r) { auto w = WireReply::events({answer_to(r, "early")}, false); w.steps.push_back(WireStep::stall()); return w; },
         std::nullopt, json("early"), ""},
        {"an event over 16 MiB",
         [&](const fx::WireRequest& r) { return WireReply::events({answer_to(r, big)}, false); },
         std::nullopt, std::nullopt, std::string(mcp::k_message_too_large)},
        {"a body over 16 MiB",
         [&](const fx::WireRequest& r) { return WireReply::json(200, answer_to(r, big)); },
         std::nullopt, std::nullopt, std::string(mcp::k_message_too_large)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WireServer wire;
        wire.on_request(c.reply);
        auto client = open(endpoint(wire.base_url("/mcp"), c.bearer));
        auto result = mcp::send_mcp_request(*client, "tools/call", json::object(), 1s);
        if (c.result) {
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_EQ(*result, *c.result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), c.error);
            EXPECT_EQ(result.error().needs_sign_in(), c.needs_sign_in);
        }
        wire.release();
    }
}

// Answers as event streams, notifications taken with 202 and a body: one connection carries
// every message, as with a server's own client.
TEST(HttpSession, OneConnectionCarriesEveryMessage) {
    WireServer wire;
    wire.on_request([](const fx::WireRequest& r) {
        if (!r.json().contains("id")) return WireReply::text(202, "accepted");
        return WireReply::events(
            {{{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", json::object()}}, answer_to(r, 7)},
            false);
    });
    auto client = open(endpoint(wire.base_url("/mcp")));
    for (int i = 0; i < 20; ++i) {
        auto answer = mcp::send_mcp_request(*client, "tools/list", json::object(), 1s);
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(*answer, 7);
        ASSERT_TRUE(mcp::send_mcp_notification(*client, "notifications/initialized"));
    }
    EXPECT_EQ(wire.requests().size(), 40u);
    EXPECT_EQ(wire.accepted_connections(), 1u);
}

TEST(HttpSession, SseSplitAtEveryByteStillGivesTheAnswer) {
    WireServer wire;
    wire.on_request([](const fx::WireRequest& r) {
        const std::string text = "event: message\r\ndata: " + answer_to(r, {{"text", "héllo"}}).dump() + "\r\n\r\n";
        WireReply w;
        w.headers = {{"content-type", "text/event-stream"}};
        for (char ch : text) w.steps.push_back(WireStep::data(std::string(1, ch)));
        return w;
    });
    auto client = open(endpoint(wire.base_url("/mcp")));
    auto result = mcp::send_mcp_request(*client, "tools/call", json::object(), 1s);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, (json{{"text", "héllo"}}));
}

TEST(HttpSession, SessionIdsAndTokensOutsideVisibleAsciiAreNeverSent) {
    WireServer wire;
    int n = 0;
    wire.on_request([&](const fx::WireRequest& r) {
        const char* session = ++n == 1 ? "good-1" : "bad\x7f";
        return WireReply::json(200, answer_to(r, 1), {{"mcp-session-id", session}});
    });
    auto client = open(endpoint(wire.base_url("/mcp")));
    ASSERT_TRUE(mcp::send_mcp_request(*client, "a", json::object(), 1s));
    ASSERT_TRUE(mcp::send_mcp_request(*client, "b", json::object(), 1s));
    ASSERT_TRUE(mcp::send_mcp_request(*client, "c", json::object(), 1s));
    auto requests = wire.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].header("mcp-session-id"), "good-1");  // the byte above 0x7E left the old one

    WireServer quiet;
    quiet.on_request([](const fx::WireRequest& r) { return WireReply::json(200, answer_to(r, 1)); });
    auto injected = open(endpoint(quiet.base_url("/mcp"), "tok\r\nX-Injected: 1"));
    auto result = mcp::send_mcp_request(*injected, "a", json::object(), 1s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "could not reach the connector");
    EXPECT_TRUE(quiet.requests().empty()) << "a request went out";
}

TEST(HttpSession, ABearerGoesInClearOnlyToALoopbackName) {
    WireServer wire("127.0.0.2");
    wire.on_request([](const fx::WireRequest& r) { return WireReply::json(200, answer_to(r, 1)); });
    auto client = open(endpoint("http://127.0.0.2:" + std::to_string(wire.port()) + "/mcp", "tok"));
    ASSERT_TRUE(mcp::send_mcp_request(*client, "a", json::object(), 1s));
    ASSERT_EQ(wire.requests().size(), 1u);
    EXPECT_EQ(wire.requests()[0].header("authorization"), std::nullopt);
}

TEST(HttpSession, OAuthConnectorsRefreshOnceAfterA401) {
    struct Case {
        std::string name;
        std::vector<int> statuses;  // what the server answers, in turn
        bool refresh_works;
        bool ok;
        std::size_t posts;
    } cases[] = {
        {"refresh then success", {401, 200}, true, true, 2},
        {"refresh then 401 again", {401, 401}, true, false, 2},
        {"refresh fails", {401}, false, false, 1},
        {"403 is not retried", {403}, true, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WireServer wire;
        std::size_t n = 0;
        wire.on_request([&](const fx::WireRequest& r) {
            const int status = c.statuses.at(std::min(n++, c.statuses.size() - 1));
            return status == 200 ? WireReply::json(200, answer_to(r, 1)) : WireReply::text(status, "no");
        });
        auto e = endpoint(wire.base_url("/mcp"), "old");
        e.oauth_connector_id = "c1";
        int refreshes = 0;
        e.refresh = [&](const std::string& id) -> Result<std::string> {
            EXPECT_EQ(id, "c1");
            ++refreshes;
            if (!c.refresh_works) return fail("refresh refused");
            return std::string("new");
        };
        auto client = open(std::move(e));
        auto result = mcp::send_mcp_request(*client, "a", json::object(), 1s);
        EXPECT_EQ(result.has_value(), c.ok);
        if (!c.ok && c.statuses.back() == 401) {
            EXPECT_TRUE(result.error().needs_sign_in());
        }
        auto requests = wire.requests();
        ASSERT_EQ(requests.size(), c.posts);
        if (c.posts == 2) {
            EXPECT_EQ(requests[1].header("authorization"), "Bearer new");
        }
        EXPECT_EQ(refreshes, c.statuses.front() == 401 ? 1 : 0);
    }
}

TEST(HttpSession, NotificationsReportNothingWhateverTheStatus) {
    WireServer wire;
    wire.on_request([](const fx::WireRequest&) { return WireReply::text(400, "bad"); });
    auto client = open(endpoint(wire.base_url("/mcp")));
    EXPECT_TRUE(mcp::send_mcp_notification(*client, "notifications/initialized"));
    ASSERT_EQ(wire.requests().size(), 1u);
    EXPECT_EQ(wire.requests()[0].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

TEST(HttpSession, AnUnreachableServerIsReported) {
    auto client = open(endpoint("http://127.0.0.1:1/mcp"));
    auto result = mcp::send_mcp_request(*client, "a", json::object(), 1s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "could not reach the connector");
    EXPECT_NE(result.error().error().cause(), nullptr);
}

TEST(HttpEndpoint, TokenChoiceAtOpening) {
    const std::uint64_t now = runtime::clock().wall_ms() / 1000;
    struct Case {
        std::string name;
        std::optional<mcp::SignInTokens> record;
        std::optional<std::string> bearer;
        int refreshes;
    } cases[] = {
        {"expires in 100 s with a refresh token", mcp::SignInTokens{"a", "r", now + 100}, "fresh", 1},
        {"expires in 200 s", mcp::SignInTokens{"a", "r", now + 200}, "a", 0},
        {"expired without a refresh token", mcp::SignInTokens{"a", std::nullopt, now - 10}, "a", 0},
        {"no expiry", mcp::SignInTokens{"a", "r", std::nullopt}, "a", 0},
        {"no record", std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int refreshes = 0;
        mcp::SignInSeam seam;
        seam.load = [&](const std::string&) { return c.record; };
        seam.refresh = [&](const std::string&) -> Result<std::string> { ++refreshes; return std::string("fresh"); };
        mcp::Connector connector;
        connector.id = "c";
        connector.kind = "http";
        connector.url = "https://example.invalid/mcp";
        connector.auth = "oauth";
        auto e = mcp::http_endpoint_for(connector, seam);
        EXPECT_EQ(e.bearer, c.bearer);
        EXPECT_EQ(e.oauth_connector_id, "c");
        EXPECT_EQ(refreshes, c.refreshes);
    }
}
