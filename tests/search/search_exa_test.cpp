#include "search/search_exa.hpp"
#include "search/search_hosts.hpp"

#include "fixtures/read_until.hpp"
#include "fixtures/scoped_manual_clock.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"

#include "local_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace brind::search {
namespace {

using namespace std::chrono_literals;
using testing::LocalServer;

// Three results in the endpoint's block format, as its text reads.
constexpr const char* k_three_results =
    "Title: Solar panels explained\n"
    "Published Date: 2024-01-01\n"
    "URL: https://a.example/solar   \n"
    "Text: the rest of this line is not used\n"
    "Solar panels turn light\n"
    "  into power.\n"
    "\n"
    "Title: Panel prices\n"
    "URL: https://b.example/prices\n"
    "Highlights:\n"
    "Prices fell.\n"
    "...\n"
    "Title: Old archive\n"
    "URL: ftp://c.example/archive\n"
    "Text: gone\n"
    "Title: Home batteries\n"
    "URL: http://d.example/\n";

nlohmann::json three_results_items() {
    return nlohmann::json::array({
        {{"title", "Solar panels explained"}, {"url", "https://a.example/solar"}, {"snippet", "Solar panels turn light into power."}},
        {{"title", "Panel prices"}, {"url", "https://b.example/prices"}, {"snippet", "Prices fell."}},
        {{"title", "Home batteries"}, {"url", "http://d.example/"}, {"snippet", ""}},
    });
}

std::string reply_json(const std::string& text) {
    return json::to_compact(nlohmann::json{
        {"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"content", {{{"type", "text"}, {"text", text}}}}}}});
}

// The endpoint's pause and host, fresh for each test, on a manual clock.
class Exa : public ::testing::Test {
protected:
    void SetUp() override { reset_exa_pause_for_tests(); }
    void TearDown() override {
        set_search_hosts_for_tests(SearchHosts{});
        reset_exa_pause_for_tests();
    }
    void endpoint_at(const std::string& base) {
        SearchHosts hosts;
        hosts.exa = base;
        set_search_hosts_for_tests(hosts);
    }
    // A raw endpoint whose every answer is `status`, `body` and `type`.
    void answer_with(LocalServer& server, int status, std::string body, std::string type = "application/json") {
        server.server.Post("/mcp", [=, this](const httplib::Request& req, httplib::Response& res) {
            last_request = req;
            ++asked;
            res.status = status;
            res.set_content(body, type);
        });
        server.start();
        endpoint_at(server.base());
    }
    std::optional<nlohmann::json> search(const std::string& query = "solar panels", unsigned max = 5) {
        return search_exa(query, max, run, options);
    }

    brind::testing::ScopedManualClock clock;
    runtime::CancelToken run = runtime::make_cancel_token();
    ExaOptions options;
    httplib::Request last_request;
    std::atomic<int> asked{0};  // counted before the answer goes, unlike the server's own count
};

TEST_F(Exa, SendsOneStatelessToolCall) {
    LocalServer server;
    answer_with(server, 200, reply_json(k_three_results));
    auto result = search("solar panels", 3);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (nlohmann::json{{"ok", true}, {"query", "solar panels"}, {"results", three_results_items()}}));
    EXPECT_EQ(last_request.get_param_value("tools"), "web_search_exa");
    EXPECT_EQ(last_request.get_header_value("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(last_request.get_header_value("User-Agent"), "BRINDLEMARSH/0.1.0");
    EXPECT_EQ(last_request.get_header_value("Content-Type"), "application/json");
    EXPECT_FALSE(last_request.has_header("Mcp-Session-Id"));
    EXPECT_EQ(last_request.body,
              R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"numResults":3,"query":"solar panels"},"name":"web_search_exa"}})");
}

// What a 200 body gives: the same items whether it is plain JSON or an event stream, and a
// notification sent ahead of the reply is passed over.
TEST_F(Exa, FindsTheReplyInJsonAndEventStreamBodies) {
    const std::string reply = reply_json(k_three_results);
    const std::string progress = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})";
    const std::vector<std::string> bodies = {
        reply,
        "event: message\r\ndata: " + reply + "\r\n\r\n",
        "event: message\ndata: " + progress + "\n\nevent: message\ndata: " + reply + "\n\n",
        "data: not json\n\ndata:    " + reply + "   \n\n",
        R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n" "data: " + reply + "\n",
    };
    for (const auto& body : bodies) {
        auto found = exa_reply(body);
        ASSERT_TRUE(found) << body;
        EXPECT_EQ(exa_items((*found)["result"]["content"][0]["text"].get<std::string>(), 10), three_results_items());
    }
    EXPECT_FALSE(exa_reply("data: " + progress + "\n"));
    EXPECT_FALSE(exa_reply(R"({"jsonrpc":"2.0","id":"1","result":{}})"));
    EXPECT_FALSE(exa_reply("<html>busy</html>"));
}

// How each answer is judged, and the pause it leaves: none, 60 s or 600 s.
TEST_F(Exa, JudgesAnswersAndPausesAfterFailures) {
    const std::string good = reply_json(k_three_results);
    std::string marked = good;
    marked.insert(marked.size() - 1, R"(,"_meta":{"ai.exa/rateLimited":true})");
    std::string spaced = good;
    spaced.insert(spaced.size() - 1, R"(,"_meta":{"ai.exa/rateLimited": true})");
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool items;
        std::chrono::seconds pause;
    };
    const std::vector<Case> cases = {
        {"good", 200, good, true, 0s},
        {"rate limited", 429, good, false, 600s},
        {"marker in a good answer", 200, marked, false, 600s},
        {"marker with a space", 200, spaced, true, 0s},
        {"server error", 500, good, false, 60s},
        {"json-rpc error", 200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"boom"}})", false, 0s},
        {"tool error", 200,
         R"({"jsonrpc":"2.0","id":1,"result":{"isError":true,"content":[{"type":"text","text":"Title: x\nURL: https://x.example"}]}})",
         false, 0s},
        {"no items", 200, reply_json("nothing found"), false, 0s},
        {"not json", 200, "<html></html>", false, 0s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_exa_pause_for_tests();
        asked = 0;
        LocalServer server;
        answer_with(server, c.status, c.body);
        EXPECT_EQ(search().has_value(), c.items);
        ASSERT_EQ(asked.load(), 1);
        if (c.pause > 0s) {
            clock.advance(c.pause - 1s);
            EXPECT_FALSE(search());
            EXPECT_EQ(asked.load(), 1) << "asked during the pause";
            clock.advance(2s);
        }
        search();
        EXPECT_EQ(asked.load(), 2) << "not asked again after the pause";
    }
}

TEST_F(Exa, AnUnreachableOrStalledEndpointPausesItForAMinute) {
    endpoint_at("http://127.0.0.1:1");
    EXPECT_FALSE(search());
    LocalServer server;
    server.server.Post("/mcp", [&](const httplib::Request&, httplib::Response& res) {
        server.release.wait();
        res.set_content(reply_json(k_three_results), "application/json");
    });
    server.start();
    endpoint_at(server.base());
    clock.advance(59s);
    EXPECT_FALSE(search());
    EXPECT_EQ(server.requests.load(), 0);
    clock.advance(2s);
    options.request_limit = 300ms;
    EXPECT_FALSE(search());  // the stall runs past the limit
    clock.advance(59s);
    EXPECT_FALSE(search());
    server.release.open();
    EXPECT_TRUE(server.wait_for_requests(1));
    clock.advance(2s);
    options.request_limit = k_exa_request_limit;
    EXPECT_TRUE(search());
}

TEST_F(Exa, AStoppedRunAbandonsTheRequestWithoutPausingOthers) {
    LocalServer server;
    testing::Gate arrived;
    server.server.Post("/mcp", [&](const httplib::Request&, httplib::Response& res) {
        arrived.open();
        if (server.requests.load() == 0) server.release.wait();
        res.set_content(reply_json(k_three_results), "application/json");
    });
    server.start();
    endpoint_at(server.base());
    std::thread stopper([&] {
        arrived.wait();
        run->raise();
    });
    EXPECT_FALSE(search());
    stopper.join();
    server.release.open();
    EXPECT_TRUE(server.wait_for_requests(1));
    run = runtime::make_cancel_token();
    EXPECT_TRUE(search()) << "the stop paused the endpoint";
}

// The labelled blocks of the endpoint's text.
TEST(ExaBlocks, EdgeList) {
    const std::string long_text(450, 'x');
    const std::string accents = std::string(399, 'a') + "\xc3\xa9\xc3\xa9";  // 401 characters
    struct Case {
        const char* name;
        std::string block;
        nlohmann::json item;  // null: no item
    };
    const std::vector<Case> cases = {
        {"date line, spaced address, text, dots and dashes",
         "Mars\nPublished Date: 2020\nURL: https://m.example/a  \nText: first\n line one \n...\nline two\n---\nafter\n",
         {{"title", "Mars"}, {"url", "https://m.example/a"}, {"snippet", "line one line two"}}},
        {"no text or highlights", "Moon\nURL: https://moon.example\nsome line\n",
         {{"title", "Moon"}, {"url", "https://moon.example"}, {"snippet", ""}}},
        {"later address wins", "T\nURL: https://one.example\nURL: https://two.example\n",
         {{"title", "T"}, {"url", "https://two.example"}, {"snippet", ""}}},
        {"carriage returns", "T\r\nURL: https://cr.example\r\nHighlights: ignored\r\nkept\r\n",
         {{"title", "T"}, {"url", "https://cr.example"}, {"snippet", "kept"}}},
        {"long snippet", "T\nURL: https://l.example\nText:\n" + long_text,
         {{"title", "T"}, {"url", "https://l.example"}, {"snippet", std::string(400, 'x')}}},
        {"cut between characters", "T\nURL: https://l.example\nText:\n" + accents,
         {{"title", "T"}, {"url", "https://l.example"}, {"snippet", std::string(399, 'a') + "\xc3\xa9"}}},
        {"ftp address", "T\nURL: ftp://f.example\n", nullptr},
        {"upper-case scheme", "T\nURL: HTTPS://f.example\n", nullptr},
        {"no address", "T\nText: x\n", nullptr},
        {"blank title", "   \nURL: https://x.example\n", nullptr},
        {"all title", "Only a title", nullptr},
        {"prefix not at the start", "T\n URL: https://x.example\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto item = exa_block_item(c.block);
        if (c.item.is_null())
            EXPECT_FALSE(item);
        else
            EXPECT_EQ(item.value_or(nullptr), c.item);
    }
    // Blocks are cut at a line feed followed by "Title: "; repeated prefixes go.
    std::string five;
    for (int i = 0; i < 5; ++i) five += "Title: Title: R" + std::to_string(i) + "\nURL: https://r.example/" + std::to_string(i) + "\n";
    const auto two = exa_items(five, 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1]["title"], "R1");
    EXPECT_EQ(exa_items("Title: A Title: B\nURL: https://a.example", 10),
              nlohmann::json::array({{{"title", "A Title: B"}, {"url", "https://a.example"}, {"snippet", ""}}}))
        << "a Title: that does not start a line is part of its line";
}

// The real protocol library serving the tool, in both of its answer modes.
std::string node_missing() {
    const std::string npm = std::string(BRIND_SOURCE_DIR) + "/tests/search/npm";
    if (std::system("command -v node >/dev/null 2>&1") != 0) return "node is not installed";
    if (!std::filesystem::exists(npm + "/node_modules/@modelcontextprotocol/sdk"))
        return "the MCP SDK is not installed in tests/search/npm (scripts/setup installs it)";
    return {};
}

TEST_F(Exa, AnswersOfTheProtocolLibraryInJsonAndEventStreamModes) {
    if (auto why = node_missing(); !why.empty()) GTEST_SKIP() << why;
    brind::testing::TempDir dir;
    ASSERT_TRUE(files::write_file_plain(dir.path() / "answer.txt", k_three_results));
    std::vector<nlohmann::json> answers;
    for (const char* mode : {"json", "sse"}) {
        process::SpawnOptions spawn;
        spawn.argv = {"node", std::string(BRIND_SOURCE_DIR) + "/tests/search/npm/exa_mcp_server.mjs", mode,
                      (dir.path() / "answer.txt").string()};
        spawn.err = process::SpawnOptions::Stdio::null;
        auto child = process::spawn(std::move(spawn));
        ASSERT_TRUE(child);
        auto out = (*child)->take_stdout();
        const std::string seen = brind::testing::read_until(out.get(), "\n", 60s);
        const auto at = seen.find("port ");
        ASSERT_NE(at, std::string::npos) << seen;
        endpoint_at("http://127.0.0.1:" + std::to_string(std::stoi(seen.substr(at + 5))));
        auto result = search("solar panels", 5);
        ASSERT_TRUE(result) << mode;
        answers.push_back(*result);
        process::kill_process_group(**child);
    }
    EXPECT_EQ(answers[0]["results"], three_results_items());
    EXPECT_EQ(answers[0], answers[1]);
}

}  // namespace
}  // namespace brind::search
