// The helper MCP server over raw sockets: every request is written byte for byte, so the
// order of its checks (route, method, body size) and its answers show exactly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/session/helper_server.hpp"
#include "bridge/session/live_sessions.hpp"
#include "bridge/session/preview_tools.hpp"
#include "fixtures/eventually.hpp"
#include "platform/process.hpp"

namespace {

namespace hs = brind::bridge;

constexpr const char* k_hs_chat = "helper-chat_1";

brind::process::UniqueFd hs_connect(std::uint16_t port) {
    brind::process::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

bool hs_send(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Everything the server writes until it closes (or 20 s pass).
std::string hs_read_all(int fd) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::string hs_exchange(std::uint16_t port, std::string_view request) {
    auto fd = hs_connect(port);
    if (!fd) return "(no connection)";
    hs_send(fd.get(), request);
    ::shutdown(fd.get(), SHUT_WR);  // the request is whole: an early end shows at once
    return hs_read_all(fd.get());
}

std::string hs_status(std::string_view answer) { return std::string(answer.substr(0, answer.find("\r\n"))); }

std::string hs_body(std::string_view answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string_view::npos ? std::string() : std::string(answer.substr(end + 4));
}

class HelperServerWire : public ::testing::Test {
protected:
    void SetUp() override {
        brind::process::ignore_sigpipe();
        hs::reset_live_bridge_sessions_for_tests();
        const auto server = hs::helper_server();
        ASSERT_TRUE(server);
        port_ = server->port;
        server_token_ = server->server_token;
        token_ = *hs::helper_token_for(k_hs_chat);
    }
    void TearDown() override { hs::reset_live_bridge_sessions_for_tests(); }

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    // A POST of `body` to `path` with the chat's bearer header unless told otherwise.
    std::string post(const std::string& path, const std::string& body, const std::string& extra = "",
                     bool bearer = true) const {
        std::string out = "POST " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n";
        if (bearer) out += "Authorization: Bearer " + token_ + "\r\n";
        out += extra;
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return out;
    }
    std::string chat_path() const { return std::string("/mcp/") + k_hs_chat; }

    std::uint16_t port_ = 0;
    std::string server_token_;
    std::string token_;
};

const std::string k_hs_init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";

TEST_F(HelperServerWire, InitializeAnswersWithSortedKeysAndEchoesTheVersion) {
    const std::string answer = hs_exchange(port_, post(chat_path(), k_hs_init));
    EXPECT_EQ(hs_status(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(hs_body(answer),
              R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18",)"
              R"("serverInfo":{"name":"brindlemarsh","version":"0.1.0"}}})");
    const std::string plain = hs_exchange(port_, post(chat_path(), R"({"id":"a","method":"initialize"})"));
    EXPECT_EQ(nlohmann::json::parse(hs_body(plain))["result"]["protocolVersion"], "2025-03-26");
    EXPECT_EQ(nlohmann::json::parse(hs_body(plain))["id"], "a");
}

// One row: a request (with {P} the port, {T} the chat's token, {S} the server token) and the
// status line it gets; an empty status means the connection closes unanswered.
struct HsCase {
    const char* name;
    std::string request;
    std::string status;
};

std::string hs_fill(std::string text, std::uint16_t port, const std::string& token, const std::string& server) {
    auto replace = [&](const std::string& from, const std::string& to) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    replace("{P}", std::to_string(port));
    replace("{T}", token);
    replace("{S}", server);
    return text;
}

TEST_F(HelperServerWire, TableOfRequestsAndTheirStatus) {
    const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
    const std::string len = "Content-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping;
    const std::string bearer = "Authorization: Bearer {T}\r\n";
    const std::string good = "/mcp/helper-chat_1";
    // A good request with `count` header lines in all (Host, Authorization and Content-Length
    // among them).
    const auto with_headers = [&](int count) {
        std::string r = "POST " + good + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + bearer;
        for (int i = 0; i < count - 3; ++i) r += "X-N: 1\r\n";
        return r + len;
    };
    const std::vector<HsCase> cases = {
        {"header token", "POST " + good + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + bearer + len, "HTTP/1.1 200 OK"},
        {"path token", "POST /mcp/{T}/helper-chat_1 HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + len, "HTTP/1.1 200 OK"},
        {"localhost host", "POST " + good + " HTTP/1.1\r\nHost: localhost:{P}\r\n" + bearer + len, "HTTP/1.1 200 OK"},
        {"host in capitals", "POST " + good + " HTTP/1.1\r\nHost: LOCALHOST:{P}\r\n" + bearer + len,
         "HTTP/1.1 404 Not Found"},
        {"host without port", "POST " + good + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer + len, "HTTP/1.1 404 Not Found"},
        {"host with other port", "POST " + good + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" + bearer + len,
         "HTTP/1.1 404 Not Found"},
        {"no host", "POST " + good + " HTTP/1.1\r\n" + bearer + len, "HTTP/1.1 404 Not Found"},
        {"an origin", "POST " + good + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nOrigin: http://127.0.0.1:{P}\r\n" + bearer + len,
         "HTTP/1.1 404 Not Found"},
        {"empty origin", "POST " + good + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nOrigin:\r\n" + bearer + len,
         "HTTP/1.1 404 Not Found"},
        {"lower-case post", "post " + good + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + bearer + len,
         "HTTP/1.1 405 Method Not Allowed"},
        {"GET", "GET " + good + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + bearer + "\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"DELETE", "DELETE " + good + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + bearer + "\r\n",
         "HTTP/1.1 405 Method Not Allowed"},
        {"GET on a bad address", "GET /mcp/nobody HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + bearer + "\r\n",
         "HTTP/1.1 404 Not Found"},
        {"DELETE on a bad address", "DELETE /other HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"wrong header token", "POST " + good + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nAuthorization: Bearer 0123\r\n" + len,
         "HTTP/1.1 404 Not Found"},
        {"missing header token", "POST " + good + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + len, "HTTP/1.1 404 Not Found"},
        {"another scheme", "POST " + good + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nAuthorization: Basic {T}\r\n" + len,
         "HTTP/1.1 404 Not Found"},
        {"wrong path token", "POST /mcp/00000000000000000000000000000000/helper-chat_1 HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + len,
         "HTTP/1.1 404 Not Found"},
        {"missing path token", "POST /mcp//helper-chat_1 HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + len, "HTTP/1.1 404 Not Found"},
        {"server token for a routed chat", "POST /mcp/{S}/helper-chat_1 HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + len,
         "HTTP/1.1 404 Not Found"},
        {"server token for a chat without route", "POST /mcp/{S}/unrouted HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + len,
         "HTTP/1.1 200 OK"},
        {"chat token for another chat", "POST /mcp/{T}/other HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + len,
         "HTTP/1.1 404 Not Found"},
        {"dotted session", "POST /mcp/{S}/a.b HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + len, "HTTP/1.1 404 Not Found"},
        {"tilde session", "POST /mcp/{S}/a~ask~1 HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + len, "HTTP/1.1 404 Not Found"},
        {"percent session", "POST /mcp/{S}/a%41 HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + len, "HTTP/1.1 404 Not Found"},
        {"129-character session", "POST /mcp/{S}/" + std::string(129, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + len,
         "HTTP/1.1 404 Not Found"},
        {"128-character session", "POST /mcp/{S}/" + std::string(128, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + len,
         "HTTP/1.1 200 OK"},
        {"no body", "POST " + good + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + bearer + "\r\n", "HTTP/1.1 400 Bad Request"},
        {"not JSON", "POST " + good + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + bearer + "Content-Length: 3\r\n\r\n{x}",
         "HTTP/1.1 400 Bad Request"},
        {"JSON with trailing bytes", "POST " + good + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + bearer +
                                         "Content-Length: 5\r\n\r\n{} {}",
         "HTTP/1.1 400 Bad Request"},
        {"short body", "POST " + good + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + bearer + "Content-Length: 50\r\n\r\n{}", ""},
        {"chunk extension", "POST " + good + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + bearer +
                                "Transfer-Encoding: chunked\r\n\r\n" + "5;name=value\r\n{\"id\"\r\n" + "+c\r\n:1,\"method\":\r\n" +
                                "7\r\n\"ping\"}\r\n" + "0\r\nTrailer: x\r\n\r\n",
         "HTTP/1.1 200 OK"},
        {"bad hex size", "POST " + good + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + bearer +
                             "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"chunk size beyond 64 bits", "POST " + good + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + bearer +
                                          "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"chunks over 1 MiB", "POST " + good + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + bearer +
                                  "Transfer-Encoding: chunked\r\n\r\n80000\r\n" + std::string(0x80000, ' ') + "\r\n80001\r\n",
         "HTTP/1.1 413 Payload Too Large"},
        {"stream ends where a size is due", "POST " + good + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + bearer +
                                                "Transfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"notification", "POST " + good + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + bearer +
                             "Content-Length: 54\r\n\r\n{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}",
         "HTTP/1.1 202 Accepted"},
        {"null id", "POST " + good + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + bearer +
                        "Content-Length: 30\r\n\r\n{\"id\":null,\"method\":\"ping\"}   ",
         "HTTP/1.1 202 Accepted"},
        {"array", "POST " + good + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + bearer + "Content-Length: 2\r\n\r\n[]",
         "HTTP/1.1 202 Accepted"},
        {"number", "POST " + good + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + bearer + "Content-Length: 1\r\n\r\n5",
         "HTTP/1.1 202 Accepted"},
        {"9 KiB header line", "POST " + good + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nX-Big: " + std::string(9 * 1024, 'x') +
                                  "\r\n" + bearer + len,
         ""},
        {"9 KiB request line", "POST /mcp/" + std::string(9 * 1024, 'x') + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\n" + len, ""},
        {"101 headers", with_headers(101), ""},
        {"100 headers", with_headers(100), "HTTP/1.1 200 OK"},
        {"invalid UTF-8 header", "POST " + good + " HTTP/1.1\r\nHost: 127.0.0.1:{P}\r\nX-Bad: \xff\xfe\r\n" + bearer + len, ""},
    };
    for (const auto& c : cases) {
        const std::string answer = hs_exchange(port_, hs_fill(c.request, port_, token_, server_token_));
        EXPECT_EQ(hs_status(answer), c.status) << c.name;
        if (c.status.empty() || c.status == "HTTP/1.1 200 OK") continue;
        EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos) << c.name;
        EXPECT_EQ(answer.find("Content-Type"), std::string::npos) << c.name;
        EXPECT_EQ(hs_body(answer), "") << c.name;
    }
}

TEST_F(HelperServerWire, IdsComeBackWithTheirType) {
    for (const auto& id : {nlohmann::json(42), nlohmann::json("text-id"), nlohmann::json(-1.5), nlohmann::json({{"a", 1}})}) {
        const nlohmann::json request{{"id", id}, {"method", "ping"}};
        const std::string answer = hs_exchange(port_, post(chat_path(), request.dump()));
        ASSERT_EQ(hs_status(answer), "HTTP/1.1 200 OK") << id;
        EXPECT_EQ(nlohmann::json::parse(hs_body(answer)), (nlohmann::json{{"id", id}, {"jsonrpc", "2.0"}, {"result", nlohmann::json::object()}}));
    }
}

TEST_F(HelperServerWire, UnknownToolsAndMethodsAreJsonRpcErrors) {
    const auto call = [&](const nlohmann::json& request) {
        return nlohmann::json::parse(hs_body(hs_exchange(port_, post(chat_path(), request.dump()))));
    };
    EXPECT_EQ(call({{"id", 1}, {"method", "tools/call"}, {"params", {{"name", "browser_click"}}}})["error"],
              (nlohmann::json{{"code", -32602}, {"message", "Unknown tool"}}));
    EXPECT_EQ(call({{"id", 1}, {"method", "tools/call"}, {"params", {{"name", 5}}}})["error"]["code"], -32602);
    EXPECT_EQ(call({{"id", 1}, {"method", "tools/call"}})["error"]["code"], -32602);
    EXPECT_EQ(call({{"id", 1}, {"method", "resources/list"}})["error"],
              (nlohmann::json{{"code", -32601}, {"message", "Method not found"}}));
    EXPECT_EQ(call({{"id", 1}, {"method", 3}})["error"]["code"], -32601);
    EXPECT_EQ(call({{"id", 1}})["error"]["code"], -32601);
    const auto list = call({{"id", 2}, {"method", "tools/list"}});
    ASSERT_EQ(list["result"]["tools"].size(), 8u);
    EXPECT_EQ(list["result"]["tools"][0]["name"], "open_preview");
}

TEST_F(HelperServerWire, TheLimitBodyIsReadAndOneByteMoreIsRefusedBeforeAnyBodyByte) {
    {
        // 1,048,576 bytes: a JSON value padded with spaces.
        std::string body = R"({"id":1,"method":"ping"})";
        body.append(hs::k_helper_body_limit - body.size(), ' ');
        EXPECT_EQ(hs_status(hs_exchange(port_, post(chat_path(), body))), "HTTP/1.1 200 OK");
    }
    auto fd = hs_connect(port_);
    ASSERT_TRUE(fd);
    const std::string head = "POST " + chat_path() + " HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " +
                             token_ + "\r\nContent-Length: 1048577\r\n\r\n";
    ASSERT_TRUE(hs_send(fd.get(), head));  // and not one byte of the body
    EXPECT_EQ(hs_status(hs_read_all(fd.get())), "HTTP/1.1 413 Payload Too Large");
}

TEST_F(HelperServerWire, TheOldAddressIsRefusedAfterTheChatIsClosed) {
    const std::string request = post(chat_path(), R"({"id":1,"method":"ping"})");
    ASSERT_EQ(hs_status(hs_exchange(port_, request)), "HTTP/1.1 200 OK");
    hs::close_bridge_session(k_hs_chat);
    EXPECT_EQ(hs_status(hs_exchange(port_, request)), "HTTP/1.1 404 Not Found");
    const std::string by_path = "POST /mcp/" + token_ + "/" + k_hs_chat + " HTTP/1.1\r\nHost: " + host() +
                                "\r\nContent-Length: 2\r\n\r\n{}";
    EXPECT_EQ(hs_status(hs_exchange(port_, by_path)), "HTTP/1.1 404 Not Found");
}

TEST_F(HelperServerWire, IdleConnectionsDoNotKeepAGoodRequestOut) {
    std::vector<brind::process::UniqueFd> idle;
    for (int i = 0; i < 300; ++i) {
        auto fd = hs_connect(port_);
        ASSERT_TRUE(fd) << i;
        idle.push_back(std::move(fd));
    }
    // Some are half-way through a request; then the clients go away.
    for (std::size_t i = 0; i < idle.size(); i += 3) hs_send(idle[i].get(), "POST /mcp/x HTTP/1.1\r\nHost: 1");
    idle.clear();
    const std::string answer = hs_exchange(port_, post(chat_path(), R"({"id":9,"method":"ping"})"));
    EXPECT_EQ(hs_status(answer), "HTTP/1.1 200 OK");
}

TEST_F(HelperServerWire, NoAddressForAChatTheRoutesWouldRefuse) {
    for (const char* chat : {"a.b", "with space", "", "x%41"})
        EXPECT_FALSE(hs::attach_helper("claude", chat)) << chat;
    EXPECT_FALSE(hs::attach_helper("claude", "chat~ask~1"));
    EXPECT_FALSE(hs::attach_helper("kilo", "chat"));
    const auto attached = hs::attach_helper("codex", "fine-chat");
    ASSERT_TRUE(attached);
    for (const auto& arg : attached->prefix) EXPECT_EQ(arg.find(*hs::helper_token_for("fine-chat")), std::string::npos);
}

TEST(HelperTokens, SameTokenComparesLengthAndBytes) {
    EXPECT_TRUE(hs::same_token("abc", "abc"));
    EXPECT_FALSE(hs::same_token("abc", "abd"));
    EXPECT_FALSE(hs::same_token("abc", "abcd"));
    EXPECT_FALSE(hs::same_token("", "a"));
}

}  // namespace
