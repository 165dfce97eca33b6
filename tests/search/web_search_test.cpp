#include "search/search_hosts.hpp"
#include "search/web_search.hpp"

#include "platform/clock.hpp"

#include "local_server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brind::search {
namespace {

using namespace std::chrono_literals;
using testing::LocalServer;

// A DuckDuckGo page of `n` results about solar panels.
std::string duckduckgo_page(int n, const std::string& word = "solar") {
    std::string page;
    for (int i = 0; i < n; ++i)
        page += "<div class=\"result\"><a class=\"result__a\" href=\"https://e.example/" + std::to_string(i) + "\">" +
                word + " panels " + std::to_string(i) + "</a><a class=\"result__snippet\">x</a></div>";
    return page;
}

// The process tables, the clock and the hosts, fresh for each test.
class WebSearch : public ::testing::Test {
protected:
    void SetUp() override {
        reset_search_tables_for_tests();
        runtime::set_clock_for_tests(&clock);
    }
    void TearDown() override {
        // A search returns on the first engine's answer; the other engine's thread may not
        // have read the hosts yet, and would send its request to the next test's server.
        // Raised, the flag ends such a thread before it asks.
        run->raise();
        runtime::set_clock_for_tests(nullptr);
        set_search_hosts_for_tests(SearchHosts{});
        reset_search_tables_for_tests();
    }
    // Both engines at `server`, which answers every page with `results` results.
    void engines_at(LocalServer& server, int results) {
        server.server.Get("/html/", [results](const httplib::Request&, httplib::Response& res) {
            res.set_content(duckduckgo_page(results), "text/html");
        });
        server.server.Get("/search", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html>no results</html>", "text/html");
        });
        server.start();
        SearchHosts hosts;
        hosts.bing = hosts.duckduckgo = hosts.hosted_backend = server.base();
        set_search_hosts_for_tests(hosts);
    }
    // Both engines at a port nobody listens on.
    void engines_unreachable() {
        SearchHosts hosts;
        hosts.bing = hosts.duckduckgo = hosts.hosted_backend = "http://127.0.0.1:1";
        set_search_hosts_for_tests(hosts);
    }
    Result<nlohmann::json> search(const nlohmann::json& args, const StopFlag& stop) {
        return web_search(providers, args, stop);
    }

    runtime::ManualClock clock;
    SearchProviders providers;
    StopFlag run = runtime::make_cancel_token();
};

TEST_F(WebSearch, ArgumentsAndTheMaximum) {
    for (const auto& bad : {nlohmann::json::array({"q"}), nlohmann::json::object(), nlohmann::json{{"query", "   "}},
                            nlohmann::json{{"query", 5}}}) {
        auto r = search(bad, run);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), k_missing_query);
    }
    LocalServer server;
    engines_at(server, 12);
    const std::vector<std::pair<nlohmann::json, std::size_t>> cases = {
        {0, 1}, {25, 10}, {"7", 5}, {3.0, 5}, {-2, 5}, {nullptr, 5}, {7, 7},
    };
    for (const auto& [max, want] : cases) {
        nlohmann::json args{{"query", "  Solar Panels  "}};
        if (!max.is_null()) args["max"] = max;
        auto r = search(args, run);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ((*r)["results"].size(), want) << max.dump();
        EXPECT_EQ((*r)["query"], "Solar Panels");
        EXPECT_EQ((*r)["ok"], true);
    }
}

TEST_F(WebSearch, CacheFreshnessAndSize) {
    LocalServer server;
    engines_at(server, 3);
    ASSERT_TRUE(search({{"query", "solar panels"}}, run));
    ASSERT_TRUE(server.wait_for_requests(2));  // both engines asked

    clock.advance(899s);
    auto again = search({{"query", " SOLAR panels "}}, run);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["query"], "solar panels");  // the first answer's query
    EXPECT_EQ(server.requests.load(), 2);

    ASSERT_TRUE(search({{"query", "solar panels"}, {"max", 4}}, run));  // another max: searched again
    ASSERT_TRUE(server.wait_for_requests(4));

    clock.advance(1s);  // 900 s since the first store
    ASSERT_TRUE(search({{"query", "solar panels"}}, run));
    ASSERT_TRUE(server.wait_for_requests(6));

    // 200 newer entries push the oldest out.
    search_cache("oldest", 5, {{"ok", true}, {"query", "oldest"}, {"results", {1}}});
    for (int i = 0; i < 200; ++i) search_cache("q" + std::to_string(i), 5, {{"ok", true}, {"results", {i}}});
    auto kept = search({{"query", "q0"}}, run);
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)["results"], nlohmann::json({0}));
    EXPECT_EQ(server.requests.load(), 6);
    ASSERT_TRUE(search({{"query", "oldest solar"}}, run));
    EXPECT_TRUE(server.wait_for_requests(8));
}

TEST_F(WebSearch, ThreeFailuresOfOneRunRefuseItsFourthSearch) {
    search_cache("cached query", 5, {{"ok", true}, {"query", "cached query"}, {"results", {1}}});
    engines_unreachable();
    for (int i = 0; i < 3; ++i) {
        auto r = search({{"query", "solar"}}, run);
        ASSERT_FALSE(r);
        const std::string& text = r.error().message();
        EXPECT_TRUE(text.starts_with("web search could not reach the internet right now (web search could not reach "))
            << text;
        EXPECT_NE(text.find("DuckDuckGo: "), std::string::npos);
        EXPECT_NE(text.find("; web search could not reach "), std::string::npos);
        EXPECT_TRUE(text.ends_with(
            "). Tell the user plainly that the search did not go through, and answer from what you know without "
            "inventing a source."));
        if (i < 2) clock.advance(10s);
    }
    auto refused = search({{"query", "solar"}}, run);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), k_search_refused);
    EXPECT_TRUE(search({{"query", "cached query"}}, run));  // the cache still answers

    auto other = search({{"query", "solar"}}, runtime::make_cancel_token());
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().message(), k_search_refused);

    clock.advance(3599s);
    EXPECT_EQ(search({{"query", "solar"}}, run).error().message(), k_search_refused);
    clock.advance(1s);  // 3,600 s after the third failure
    EXPECT_NE(search({{"query", "solar"}}, run).error().message(), k_search_refused);
}

TEST_F(WebSearch, ALaterRunNeverInheritsAnEndedRunsFailures) {
    engines_unreachable();
    for (int round = 0; round < 3; ++round) {
        auto flag = runtime::make_cancel_token();
        for (int i = 0; i < 3; ++i) ASSERT_FALSE(search({{"query", "solar"}}, flag));
        ASSERT_EQ(search({{"query", "solar"}}, flag).error().message(), k_search_refused);
    }  // each flag dies here; the next may well be made at the same address
    auto fresh = runtime::make_cancel_token();
    EXPECT_NE(search({{"query", "solar"}}, fresh).error().message(), k_search_refused);
}

TEST_F(WebSearch, ASuccessClearsTheRunsFailuresButANodeAnswerDoesNot) {
    engines_unreachable();
    providers.find_node_package = [] { return std::filesystem::path("/pkg"); };
    providers.node_search = [](const std::filesystem::path&, const std::string& q, unsigned, const StopFlag&) {
        return Result<nlohmann::json>(nlohmann::json{{"ok", true}, {"query", q}, {"results", {"node"}}});
    };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(search({{"query", "solar " + std::to_string(i)}}, run));
    EXPECT_EQ(search({{"query", "solar 9"}}, run).error().message(), k_search_refused);

    auto second = runtime::make_cancel_token();
    ASSERT_TRUE(search({{"query", "solar a"}}, second));
    ASSERT_TRUE(search({{"query", "solar b"}}, second));
    providers.hidden_browser = [](const std::string& q, unsigned, const StopFlag&) {
        return Result<nlohmann::json>(nlohmann::json{{"ok", true}, {"query", q}, {"results", {"browser"}}});
    };
    ASSERT_TRUE(search({{"query", "solar c"}}, second));  // counted, then cleared by the browser's success
    providers.hidden_browser = nullptr;
    ASSERT_TRUE(search({{"query", "solar d"}}, second));
    ASSERT_TRUE(search({{"query", "solar e"}}, second));
    EXPECT_TRUE(search({{"query", "solar f"}}, second));  // only two counted since the clear
}

TEST_F(WebSearch, StopFlag) {
    engines_unreachable();
    search_cache("cached query", 5, {{"ok", true}, {"query", "cached query"}, {"results", {1}}});
    run->raise();
    EXPECT_TRUE(search({{"query", "cached query"}}, run));
    auto r = search({{"query", "solar"}}, run);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cancelled");
}

TEST_F(WebSearch, HostedFunction) {
    LocalServer server;
    std::atomic<int> posts{0};
    std::mutex m;
    std::string reply_body = "{}", seen_auth, seen_body;
    int reply_status = 200;
    server.server.Post("/functions/v1/web-search", [&](const httplib::Request& req, httplib::Response& res) {
        ++posts;
        std::lock_guard lock(m);
        seen_auth = req.get_header_value("Authorization");
        seen_body = req.body;
        res.status = reply_status;
        if (reply_body == "stall") {
            server.release.wait();
            return;
        }
        res.set_content(reply_body, "application/json");
    });
    engines_at(server, 2);
    providers.account_key = [] { return std::optional<std::string>("acct-1"); };
    auto reply = [&](int status, std::string body) {
        std::lock_guard lock(m);
        reply_status = status;
        reply_body = std::move(body);
    };
    int n = 0;
    auto next_query = [&] { return nlohmann::json{{"query", "solar " + std::to_string(n++)}}; };

    std::string items = "[";
    for (int i = 0; i < 25; ++i) items += (i ? "," : "") + std::string("{\"n\":") + std::to_string(i) + "}";
    reply(200, "{\"results\":" + items + "]}");
    auto hosted = search(next_query(), run);
    ASSERT_TRUE(hosted);
    EXPECT_EQ((*hosted)["results"].size(), 5u);
    EXPECT_EQ((*hosted)["results"][4], nlohmann::json({{"n", 4}}));
    EXPECT_EQ(seen_auth, "Bearer acct-1");
    EXPECT_EQ(nlohmann::json::parse(seen_body), nlohmann::json({{"query", "solar 0"}, {"max", 5}}));

    reply(200, "{\"results\":[]}");
    auto engines = search(next_query(), run);
    ASSERT_TRUE(engines);
    EXPECT_EQ((*engines)["results"][0]["url"], "https://e.example/0");  // the engines' turn

    // 500 and other 503s are asked again on the next search; 501 and not_configured pause it.
    for (auto [status, body, pauses] : {std::tuple{500, "{}", false}, std::tuple{503, "{\"error\":\"busy\"}", false},
                                        std::tuple{503, "{\"error\":\"not_configured\"}", true},
                                        std::tuple{501, "not json", true}}) {
        SCOPED_TRACE(status);
        reply(status, body);
        const int before = posts.load();
        ASSERT_TRUE(search(next_query(), run));
        ASSERT_EQ(posts.load(), before + 1);
        ASSERT_TRUE(search(next_query(), run));
        EXPECT_EQ(posts.load(), before + (pauses ? 1 : 2));
        clock.advance(600s);  // the pause is over
    }

    // A stalled function is abandoned for a raised stop flag.
    reply(200, "stall");
    std::thread raiser([&] {
        while (posts.load() < 9) std::this_thread::sleep_for(1ms);  // the stalled request arrived
        run->raise();
    });
    auto stalled = search(next_query(), run);
    raiser.join();
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().message(), "cancelled");
}

TEST(ShapeSearchResults, KeepsItemsThatTalkAboutTheQuery) {
    const nlohmann::json items = {
        {{"title", "Home battery storage guide"}, {"snippet", ""}, {"url", "https://a.example"}},
        {{"title", "All about solar"}, {"snippet", "x"}, {"url", "https://b.example"}},
        {{"title", "x"}, {"snippet", "STORAGE of a battery"}, {"url", "https://c.example"}},
        "not an object",
    };
    const auto kept = shape_search_results(items, "solar battery storage", 10);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0]["url"], "https://a.example");
    EXPECT_EQ(kept[1]["url"], "https://c.example");
    EXPECT_EQ(shape_search_results(items, "what is ai", 3), nlohmann::json(items.begin(), items.begin() + 3));
    EXPECT_EQ(shape_search_results(items, "solar solar", 10).size(), 1u);
    EXPECT_EQ(shape_search_results(items, "example", 1).size(), 1u);  // the address counts
    EXPECT_EQ(web_search_cache_key("  Solar Panels ", 5), "5|solar panels");
}

}  // namespace
}  // namespace brind::search
