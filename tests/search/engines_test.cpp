#include "search/engines.hpp"
#include "search/search_hosts.hpp"

#include "local_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace brind::search {
namespace {

using namespace std::chrono_literals;
using testing::LocalServer;

class Engines : public ::testing::Test {
protected:
    void SetUp() override {
        server.server.Get("/search", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        server.server.Get("/html/", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        server.start();
        SearchHosts hosts;
        hosts.bing = hosts.duckduckgo = server.base();
        set_search_hosts_for_tests(hosts);
    }
    void TearDown() override { set_search_hosts_for_tests(SearchHosts{}); }

    void handle(const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(m);
            targets.push_back(req.target);
            accept_language = req.get_header_value("Accept-Language");
            user_agent = req.get_header_value("User-Agent");
        }
        if (stall) {
            arrived.open();
            server.release.wait();
            return;
        }
        res.status = status;
        res.set_content(body, content_type);
    }

    LocalServer server;
    std::mutex m;
    std::vector<std::string> targets;
    std::string accept_language, user_agent;
    int status = 200;
    std::string body = "<html></html>", content_type = "text/html";
    std::atomic<bool> stall{false};
    testing::Gate arrived;
    runtime::CancelToken stop = runtime::make_cancel_token();
};

TEST_F(Engines, StatusesThatAreNotAccepted) {
    status = 202;
    auto ddg = search_engines_over_http("DuckDuckGo", "q", stop);
    ASSERT_FALSE(ddg);
    EXPECT_EQ(ddg.error(), "DuckDuckGo answered with status 202 Accepted");
    auto bing = search_engines_over_http("Bing", "q", stop);
    ASSERT_TRUE(bing) << bing.error();
    EXPECT_TRUE(bing->empty());

    status = 503;
    EXPECT_EQ(search_engines_over_http("Bing", "q", stop).error(), "Bing answered with status 503 Service Unavailable");
    status = 599;
    EXPECT_EQ(search_engines_over_http("Bing", "q", stop).error(), "Bing answered with status 599 <unknown status code>");
    EXPECT_EQ(status_with_reason(429), "429 Too Many Requests");
}

TEST_F(Engines, QueryMembersHeadersAndTheEngineRow) {
    ASSERT_TRUE(search_engines_over_http("Bing", "tea & 2+2", stop));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(targets.back(), "/search?q=tea+%26+2%2B2&setlang=en");
        EXPECT_EQ(accept_language, "en-US,en;q=0.9");
        EXPECT_EQ(user_agent, k_desktop_user_agent);
    }
    ASSERT_TRUE(search_engines_over_http("DuckDuckGo", "tea & 2+2", stop));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(targets.back(), "/html/?q=tea+%26+2%2B2");
        EXPECT_EQ(accept_language, "");
    }
    // Any other name is Bing, and the outcome keeps the name.
    auto channel = std::make_shared<OutcomeChannel>();
    run_engine_search_thread("Yahoo", "x", stop, OutcomeChannel::Sender(channel));
    auto outcome = channel->receive();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->engine, "Yahoo");
    EXPECT_FALSE(channel->receive());  // closed: the worker's sender is gone
    std::lock_guard lock(m);
    EXPECT_TRUE(targets.back().starts_with("/search?"));
}

TEST_F(Engines, TheHeaderCharsetDecodesThePage) {
    // "Чай" in windows-1251, inside a DuckDuckGo result.
    body = "<div class=\"result\"><a class=\"result__a\" href=\"https://e.example/\">\xD7\xE0\xE9</a></div>";
    content_type = "text/html; charset=windows-1251";
    auto items = search_engines_over_http("DuckDuckGo", "q", stop);
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0]["title"], "\u0427\u0430\u0439");
}

TEST_F(Engines, AStopBeforeOrDuringTheRequestCancels) {
    stop->raise();
    EXPECT_EQ(search_engines_over_http("Bing", "q", stop).error(), "cancelled");
    EXPECT_EQ(server.requests.load(), 0);

    stall = true;
    stop = runtime::make_cancel_token();
    std::thread raiser([&] {
        ASSERT_TRUE(arrived.wait());
        stop->raise();
    });
    EXPECT_EQ(search_engines_over_http("DuckDuckGo", "q", stop).error(), "cancelled");
    raiser.join();
}

TEST_F(Engines, RecordedResultPages) {
    const std::filesystem::path folder = BRIND_SHARED_TESTDATA + "/web-search";
    if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no recorded result pages at " << folder;
    int pages = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        const bool ddg = name.find("duckduckgo") != std::string::npos;
        if (!ddg && name.find("bing") == std::string::npos) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        body = ss.str();
        auto items = search_engines_over_http(ddg ? "DuckDuckGo" : "Bing", "q", stop);
        ASSERT_TRUE(items) << name << ": " << items.error();
        EXPECT_FALSE(items->empty()) << name;
        for (const auto& item : *items) {
            const std::string url = item["url"];
            EXPECT_TRUE(url.starts_with("http://") || url.starts_with("https://")) << name << ": " << url;
        }
        ++pages;
    }
    if (pages == 0) GTEST_SKIP() << "no bing or duckduckgo pages in " << folder;
}

}  // namespace
}  // namespace brind::search
