#include "search/page_reader.hpp"

#include "fixtures/closed_port.hpp"
#include "local_server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brind::search {
namespace {

using namespace std::chrono_literals;
using testing::LocalServer;

bool public_ip(const char* text) {
    auto ip = IpAddress::parse(text);
    EXPECT_TRUE(ip) << text;
    return ip && is_public_ip(*ip);
}

TEST(PublicAddress, TheAddressRule) {
    for (const char* refused :
         {"0.0.0.0", "0.1.2.3", "10.1.2.3", "100.64.0.1", "100.127.255.255", "127.0.0.1", "169.254.169.254", "172.16.0.1",
          "172.31.255.255", "192.0.0.8", "192.0.2.7", "192.168.0.1", "198.18.0.1", "198.19.255.255", "198.51.100.1",
          "203.0.113.9", "224.0.0.1", "255.255.255.255", "::", "::1", "::ffff:192.168.0.1", "::ffff:127.0.0.1",
          "::10.0.0.1", "64:ff9b::a00:1", "2002:c0a8:101::", "2002:7f00:1::", "fd00::1", "fc00::1", "fe80::1", "ff02::1",
          "2001:db8::1", "2001::1", "2001:1ff::1", "3fff::1", "3fff:fff::1", "1fff::1", "4000::1", "::ffff:0.0.0.0"})
        EXPECT_FALSE(public_ip(refused)) << refused;
    for (const char* allowed : {"8.8.8.8", "100.63.255.255", "100.128.0.1", "172.32.0.1", "192.88.99.7", "198.20.0.1",
                                "223.255.255.255", "2606:4700::1111", "::ffff:8.8.8.8", "64:ff9b::808:808",
                                "2002:808:808::1", "2001:200::1", "3fff:1000::1", "2a00:1450::"})
        EXPECT_TRUE(public_ip(allowed)) << allowed;
}

TEST(PublicAddress, TheUrlTestAndTheNameRules) {
    std::vector<std::string> looked_up;
    std::vector<IpAddress> answer = {*IpAddress::parse("93.184.216.34")};
    ResolveStep resolve = [&](const std::string& host, std::uint16_t port) -> std::expected<std::vector<IpAddress>, WaitError> {
        looked_up.push_back(host + ":" + std::to_string(port));
        return answer;
    };
    auto check = [&](const char* address) { return is_public_web_url(*url::parse(address), resolve); };

    EXPECT_EQ(check("ftp://example.com/").error().message(), "Only http and https pages can be read.");
    for (const char* refused : {"http://localhost/", "http://intranet/", "http://a.localhost/", "http://printer.local/",
                                "http://x.internal/", "http://box.lan/", "http://.../", "http://127.0.0.1/",
                                "http://[::1]/", "http://[::ffff:192.168.0.1]/", "http://[64:ff9b::a00:1]/",
                                "http://[2002:c0a8:101::]/", "http://[fd00::1]/", "http://[fe80::1]/",
                                "http://[2001:db8::1]/", "http://0x7f.1/"})
        EXPECT_EQ(check(refused).error().message(), "Only public web pages can be read.") << refused;
    EXPECT_TRUE(looked_up.empty());

    auto literal = check("https://8.8.8.8/");
    ASSERT_TRUE(literal);
    EXPECT_EQ(literal->port, 443);
    ASSERT_TRUE(check("http://[2606:4700::1111]:8080/"));
    EXPECT_TRUE(looked_up.empty());

    auto named = check("http://example.com./x");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->ip.to_string(), "93.184.216.34");
    EXPECT_EQ(looked_up, std::vector<std::string>{"example.com.:80"});  // looked up as written

    answer.push_back(*IpAddress::parse("10.0.0.1"));
    EXPECT_EQ(check("http://mixed.example/").error().message(), "Only public web pages can be read.");
    answer.clear();
    EXPECT_EQ(check("http://empty.example/").error().message(), "Only public web pages can be read.");

    resolve = [](const std::string&, std::uint16_t) -> std::expected<std::vector<IpAddress>, WaitError> {
        return std::unexpected(WaitError{WaitKind::timed_out, "x"});
    };
    EXPECT_EQ(check("http://slow.example/").error().message(), "That page took too long to load.");
    resolve = [](const std::string&, std::uint16_t) -> std::expected<std::vector<IpAddress>, WaitError> {
        return std::unexpected(WaitError{WaitKind::other, "x"});
    };
    EXPECT_EQ(check("http://gone.example/").error().message(), "I couldn't find that web address.");
}

TEST(ReadPage, ArgumentsAndTheTextWindow) {
    PageReaderServices services;
    services.resolve = [](const std::string&, std::uint16_t) { return Result<std::vector<IpAddress>>(fail("none")); };
    auto stop = runtime::make_cancel_token();
    for (const auto& bad : {nlohmann::json::object(), nlohmann::json{{"url", "  \n "}}, nlohmann::json{{"url", 1}}})
        EXPECT_EQ(read_page(services, bad, stop).error().message(), "missing string argument 'url'");
    EXPECT_EQ(read_page(services, {{"url", "example.com"}}, stop).error().message(),
              "That doesn't look like a web address; it should start with http:// or https://.");
    EXPECT_EQ(read_page(services, {{"url", " http://gone.example/ "}}, stop).error().message(),
              "I couldn't find that web address.");
    stop->raise();
    EXPECT_EQ(read_page(services, {{"url", "http://gone.example/"}}, stop).error().message(), "Stopped.");

    std::string text;
    for (int i = 0; i < 45'000; ++i) text += i % 2 ? "\u00e9" : "a";
    auto first = text_window(text, 0);
    EXPECT_EQ(first.more, 15'000u);
    EXPECT_EQ(first.piece.size(), 45'000u);  // 30,000 characters, half of them two bytes
    auto second = text_window(text, 30'000);
    EXPECT_EQ(second.more, 0u);
    EXPECT_EQ(second.piece.size(), 22'500u);
    EXPECT_EQ(text_window(text, 50'000).piece, "");
    EXPECT_EQ(text_window(text, 50'000).more, 0u);
}

// Pages served on 127.0.0.1 and fetched as a named host pinned to that address.
class PinnedFetch : public ::testing::Test {
protected:
    void SetUp() override {
        server.server.Get("/host", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.get_header_value("Host") + " " + req.get_header_value("Accept"), "text/plain");
        });
        server.server.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            const std::size_t n = std::stoull(req.matches[1]);
            res.set_content_provider(n, "text/plain", [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                const std::string block(std::min<std::size_t>(length, 1 << 16), static_cast<char>('a' + offset % 26));
                return sink.write(block.data(), block.size());
            });
        });
        server.server.Get("/silent", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
                if (offset == 0) return sink.write("head", 4);
                server.release.wait();
                return false;
            });
        });
        server.server.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(1000, "text/plain", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset > 0) return false;  // the connection closes mid-body
                return sink.write("0123456789", 10);
            });
        });
        server.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content(std::string(1 << 20, 'x'), "text/html");
        });
        server.start();
    }
    Result<FetchedPage> fetch(const std::string& path, std::chrono::milliseconds limit = 20s) {
        const auto address = url::parse("http://pages.brind-test.invalid:" + std::to_string(server.port) + path);
        return fetch_public_page(*address, {*IpAddress::parse("127.0.0.1"), static_cast<std::uint16_t>(server.port)},
                                 std::chrono::steady_clock::now() + limit, abandon);
    }

    LocalServer server;
    std::shared_ptr<std::atomic<bool>> abandon = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(PinnedFetch, TheServerSeesTheNameAndBodiesStopAtFiveMebibytes) {
    auto host = fetch("/host");
    ASSERT_TRUE(host) << host.error().message();
    EXPECT_EQ(host->body, "pages.brind-test.invalid:" + std::to_string(server.port) + " " + std::string(k_page_accept));
    EXPECT_EQ(host->content_type, "text/plain");

    auto exact = fetch("/bytes/5242880");
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(exact->body.size(), 5'242'880u);
    EXPECT_FALSE(exact->truncated);

    auto over = fetch("/bytes/5242881");
    ASSERT_TRUE(over) << over.error().message();
    EXPECT_EQ(over->body.size(), 5'242'880u);
    EXPECT_TRUE(over->truncated);

    auto huge = fetch("/bytes/104857600");
    ASSERT_TRUE(huge) << huge.error().message();
    EXPECT_EQ(huge->body.size(), 5'242'880u);
    EXPECT_TRUE(huge->truncated);
    EXPECT_LE(huge->body.capacity(), 2 * 5'242'880u);
}

TEST_F(PinnedFetch, FailuresAndStatuses) {
    EXPECT_EQ(fetch("/silent", 500ms).error().message(), "That page took too long to load.");
    EXPECT_EQ(fetch("/cut").error().message(), "The page stopped loading partway.");
    auto missing = fetch("/missing");
    ASSERT_TRUE(missing) << missing.error().message();
    EXPECT_EQ(missing->status, 404);
    EXPECT_TRUE(missing->body.empty());
    EXPECT_EQ(fetch("/host", 0ms).error().message(), "That page took too long to load.");

    const brind::testing::ClosedPort closed;
    const int free_port = closed.port();
    const auto address = url::parse("http://pages.brind-test.invalid:" + std::to_string(free_port) + "/");
    auto refused = fetch_public_page(*address, {*IpAddress::parse("127.0.0.1"), static_cast<std::uint16_t>(free_port)},
                                     std::chrono::steady_clock::now() + 5s, abandon);
    EXPECT_EQ(refused.error().message(), "I couldn't connect to that site.");
}

}  // namespace
}  // namespace brind::search
