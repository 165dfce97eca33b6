#include "search/engines.hpp"
#include "search/search_hosts.hpp"

#include "local_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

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

// Result pages written in the engines' current markup (tests/search/result-pages): what a
// user's search really meets, adverts, site tiles and related searches among the results.
TEST_F(Engines, RecordedResultPages) {
    const std::filesystem::path folder = BRIND_SOURCE_DIR + "/tests/search/result-pages";
    struct Case {
        const char* file;
        const char* engine;
        std::vector<std::pair<std::string, std::string>> results;  // title, address
    } cases[] = {
        {"bing-rust-borrow-checker.html", "Bing",
         {{"References and Borrowing - The Rust Programming Language",
           "https://doc.rust-lang.org/book/ch04-02-references-and-borrowing.html"},
          {"rust - Cannot borrow as mutable because it is also borrowed as ...",
           "https://stackoverflow.com/questions/47618823/cannot-borrow-as-mutable-because-it-is-also-borrowed-as-immutable"},
          {"Non-lexical lifetimes (NLL) fully stable | Rust Blog",
           "https://blog.rust-lang.org/2022/08/05/nll-by-default.html"}}},
        {"duckduckgo-sourdough-starter.html", "DuckDuckGo",
         {{"How to Make a Sourdough Starter | The Perfect Loaf",
           "https://www.theperfectloaf.com/my-sourdough-starter-guide/"},
          {"Sourdough - Wikipedia", "https://en.wikipedia.org/wiki/Sourdough"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::ifstream in(folder / c.file, std::ios::binary);
        ASSERT_TRUE(in) << folder / c.file;
        std::stringstream ss;
        ss << in.rdbuf();
        body = ss.str();
        auto items = search_engines_over_http(c.engine, "q", stop);
        ASSERT_TRUE(items) << items.error();
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& item : *items) {
            got.emplace_back(item["title"], item["url"]);
            EXPECT_FALSE(item["snippet"].get<std::string>().empty()) << item.dump();
        }
        EXPECT_EQ(got, c.results);
    }
}

}  // namespace
}  // namespace brind::search
