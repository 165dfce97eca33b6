#include "search/hidden_browser_search.hpp"
#include "search/private_folder.hpp"
#include "search/search_hosts.hpp"

#include "fixtures/as_test_user.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brind::search {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brind::testing::eventually;

std::string bing_page(const std::string& title) {
    return "<html><body><ol><li class=\"b_algo\"><h2><a href=\"https://bing.example/1\">" + title +
           "</a></h2><p>about it</p></li></ol></body></html>";
}

std::string duckduckgo_page(const std::string& title) {
    return "<html><body><div class=\"result\"><h2><a class=\"result__a\" href=\"https://ddg.example/1\">" + title +
           "</a></h2><a class=\"result__snippet\">about it</a></div></body></html>";
}

// Whether `pid` runs (a zombie does not).
bool running(pid_t pid) {
    const std::string stat = files::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Shell lines of a stand-in browser for each engine; the address is its last argument.
struct StandIn {
    std::string bing;
    std::string duckduckgo;
};

// Engines on addresses that no browser of these tests fetches (the stand-ins answer by
// themselves), a scratch root for the browser and a scratch cache folder.
class HiddenBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        SearchHosts hosts;
        hosts.bing = "http://bing.invalid";
        hosts.duckduckgo = "http://ddg.invalid";
        set_search_hosts_for_tests(hosts);
        options.cache_folder = scratch.path() / "cache" / "app";
        options.browser_root = scratch.path() / "root";
        options.browser_limit = 5s;
        options.pump_grace = 300ms;
    }
    void TearDown() override { set_search_hosts_for_tests(SearchHosts{}); }

    fs::path marks() const { return scratch.path() / "marks"; }
    fs::path browser() const { return options.browser_root / "usr/bin/chromium"; }
    // Installs a stand-in at /usr/bin/chromium of the scratch root.
    void stand_in(const StandIn& lines) {
        fs::create_directories(browser().parent_path());
        fs::create_directories(marks());
        std::ofstream(browser()) << "#!/bin/sh\n"
                                 << "marks='" << marks().string() << "'\n"
                                 << "for last; do :; done\n"
                                 << "case \"$last\" in\n"
                                 << "  http://bing.invalid/*) " << lines.bing << " ;;\n"
                                 << "  *) " << lines.duckduckgo << " ;;\n"
                                 << "esac\n";
        fs::permissions(browser(), fs::perms::owner_all);
    }
    static std::string prints(const std::string& page) { return "printf '%s' '" + page + "'"; }
    bool marked(const char* name) const { return fs::exists(marks() / name); }
    Result<nlohmann::json> search(const std::string& query = "solar panels", unsigned max = 5) {
        return search_html_pages(query, max, run, options);
    }

    brind::testing::TempDir scratch;
    HiddenBrowserOptions options;
    runtime::CancelToken run = runtime::make_cancel_token();
};

TEST_F(HiddenBrowser, NoBrowserStartsNothing) {
    auto r = search();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no browser on this PC");
    EXPECT_FALSE(fs::exists(options.cache_folder));
}

TEST_F(HiddenBrowser, StartsTheBrowserWithItsArgumentsAndAnswersWithTheEngine) {
    stand_in({"printf '%s\\n' \"$@\" > \"$marks/args\"; " + prints(bing_page("Solar panels guide")), "exit 9"});
    auto r = search("solar panels & more", 3);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (nlohmann::json{{"engine", "Bing (hidden browser)"},
                                  {"ok", true},
                                  {"query", "solar panels & more"},
                                  {"results", {{{"snippet", "about it"}, {"title", "Solar panels guide"}, {"url", "https://bing.example/1"}}}}}));
    const fs::path profile = options.cache_folder / "websearch-profile";
    auto args = files::read_file(marks() / "args");
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, "--headless=new\n--disable-gpu\n--no-first-run\n--no-default-browser-check\n--disable-extensions\n"
                     "--mute-audio\n--user-data-dir=" + profile.string() + "\n--user-agent=Mozilla/5.0 (Windows NT 10.0; "
                     "Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36\n"
                     "--virtual-time-budget=5000\n--dump-dom\nhttp://bing.invalid/search?q=solar+panels+%26+more&setlang=en\n");
    struct stat info {};
    ASSERT_EQ(::lstat(profile.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());
}

// Each engine's browser is judged on its own; the failure texts come in engine order.
TEST_F(HiddenBrowser, EnginesInTurn) {
    options.browser_limit = 400ms;
    struct Case {
        const char* name;
        StandIn lines;
        std::string answer;  // the engine, or the failure text
    };
    const std::string good_ddg = prints(duckduckgo_page("Solar panels compared"));
    const std::vector<Case> cases = {
        {"Bing's items fail the filter", {prints(bing_page("Cooking pasta")), good_ddg}, "DuckDuckGo (hidden browser)"},
        {"Bing hangs", {"exec sleep 60", good_ddg}, "DuckDuckGo (hidden browser)"},
        {"a page printed before exit 1", {prints(bing_page("Solar panels")) + "; exit 1", "exit 1"}, "Bing (hidden browser)"},
        {"nothing anywhere", {"exit 0", prints(duckduckgo_page("Pasta"))},
         "Bing in the browser returned nothing about this query; DuckDuckGo in the browser returned nothing about "
         "this query"},
        {"a hang, then nothing", {"exec sleep 60", "exit 0"},
         "the hidden browser took too long; DuckDuckGo in the browser returned nothing about this query"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stand_in(c.lines);
        auto r = search();
        if (r)
            EXPECT_EQ((*r)["engine"], c.answer);
        else
            EXPECT_EQ(r.error().message(), c.answer);
    }
}

TEST_F(HiddenBrowser, AGrandchildHoldingThePipeDelaysTheAnswerOnlyByTheGrace) {
    // The page is printed, then a grandchild keeps the pipe open long past the browser's exit.
    stand_in({prints(bing_page("Solar panels")) +
                  "; sh -c 'echo $$ > \"$0/grandchild.tmp\"; mv \"$0/grandchild.tmp\" \"$0/grandchild\"; exec sleep 60' "
                  "\"$marks\" & exit 0",
              "exit 1"});
    auto r = search();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["engine"], "Bing (hidden browser)");
    ASSERT_TRUE(eventually([&] { return marked("grandchild"); }));
    const pid_t grandchild = std::stoi(files::read_file(marks() / "grandchild").value_or("0"));
    ASSERT_GT(grandchild, 1);
    EXPECT_TRUE(running(grandchild)) << "the answer waited for the grandchild to end";
    ::kill(grandchild, SIGKILL);
}

TEST_F(HiddenBrowser, AStopBeforeOrDuringTheSearch) {
    stand_in({"touch \"$marks/bing\"; exec sleep 60", "touch \"$marks/ddg\"; exit 0"});
    run->raise();
    EXPECT_EQ(search().error().message(), "cancelled");
    EXPECT_FALSE(marked("bing"));

    run = runtime::make_cancel_token();
    options.browser_limit = 60s;
    std::thread stopper([&] {
        eventually([&] { return marked("bing"); });
        run->raise();
    });
    auto r = search();
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cancelled");
    EXPECT_FALSE(marked("ddg"));
}

TEST_F(HiddenBrowser, SearchesTakeTurnsAndAStopLeavesTheQueue) {
    // Each browser notes its start and end; two searches at once never overlap.
    stand_in({"echo start >> \"$marks/log\"; sleep 0.3; echo end >> \"$marks/log\"; " + prints(bing_page("Solar panels")),
              "exit 1"});
    auto first = std::async(std::launch::async, [&] { return search_html_pages("solar panels", 5, run, options); });
    auto second = std::async(std::launch::async, [&] { return search_html_pages("solar panels", 5, run, options); });
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(files::read_file(marks() / "log").value_or(""), "start\nend\nstart\nend\n");

    // A search queued behind a hung browser leaves as soon as its own run stops.
    fs::remove(marks() / "log");
    stand_in({"touch \"$marks/bing\"; exec sleep 60", "exit 1"});
    options.browser_limit = 60s;
    auto holder_run = runtime::make_cancel_token();
    auto holder = std::async(std::launch::async, [&] { return search_html_pages("solar", 5, holder_run, options); });
    ASSERT_TRUE(eventually([&] { return marked("bing"); }));
    auto queued_run = runtime::make_cancel_token();
    auto queued = std::async(std::launch::async, [&] { return search_html_pages("solar", 5, queued_run, options); });
    queued_run->raise();
    EXPECT_EQ(queued.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(holder.wait_for(0s), std::future_status::timeout) << "the queued search waited for the holder";
    EXPECT_EQ(queued.get().error().message(), "cancelled");
    holder_run->raise();
    EXPECT_EQ(holder.get().error().message(), "cancelled");
}

TEST_F(HiddenBrowser, TheProfileFolderMustBeOurs) {
    stand_in({"touch \"$marks/bing\"; " + prints(bing_page("Solar panels")), "exit 1"});
    fs::create_directories(options.cache_folder);
    const fs::path profile = options.cache_folder / "websearch-profile";
    fs::create_directories(scratch.path() / "elsewhere");
    fs::create_symlink(scratch.path() / "elsewhere", profile);
    auto r = search();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("websearch-profile"), std::string::npos) << r.error().message();
    EXPECT_FALSE(marked("bing")) << "the browser ran on a planted profile";

    fs::remove(profile);
    fs::create_directory(profile);
    fs::permissions(profile, fs::perms::all);
    ASSERT_TRUE(search());
    EXPECT_EQ(fs::status(profile).permissions(), fs::perms::owner_all) << "left open to others";
}

TEST(PrivateFolder, RefusesAFolderOfAnotherUser) {
    if (::geteuid() != 0 || !brind::testing::test_user_ids()) GTEST_SKIP() << "needs root and the test user";
    brind::testing::TempDir scratch;
    const fs::path theirs = scratch.path() / "theirs";
    fs::create_directory(theirs);
    brind::testing::give_to_test_user(theirs);
    auto made = make_private_folder(theirs);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), theirs.string() + " belongs to another user");
}

TEST(PrivateFolder, CacheFolderFromTheEnvironment) {
    brind::testing::ScopedEnv env;
    env.set("XDG_CACHE_HOME", "/x/cache");
    env.set("HOME", "/home/u");
    EXPECT_EQ(user_cache_folder("com.example.app"), fs::path("/x/cache/com.example.app"));
    env.set("XDG_CACHE_HOME", "relative/cache");
    EXPECT_EQ(user_cache_folder("com.example.app"), fs::path("/home/u/.cache/com.example.app"));
    env.set("XDG_CACHE_HOME", nullptr);
    EXPECT_EQ(user_cache_folder("com.example.app"), fs::path("/home/u/.cache/com.example.app"));
}

// Pages served by a loopback server in a process of its own. The search runs in a forked
// child (as the test user), and a child forked while an in-process server's threads hold a
// lock (the allocator's, say) can stay stuck on it for good; a separate server leaves the
// test process with one thread when it forks. Each page is `{name}.html` in `root`, served
// as text/html at `/{name}` whatever the query.
class PageServer {
public:
    explicit PageServer(const fs::path& root) {
        const fs::path script = root / "serve.py";
        std::ofstream(script) << R"(import http.server, os, sys
root = sys.argv[1]
class Pages(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        name = self.path.split('?')[0].strip('/')
        try:
            body = open(os.path.join(root, name + '.html'), 'rb').read()
        except OSError:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header('Content-Type', 'text/html; charset=utf-8')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Pages)
print(server.server_address[1], os.getpid(), flush=True)
server.serve_forever()
)";
        pipe_ = ::popen(("exec /usr/bin/python3 '" + script.string() + "' '" + root.string() + "'").c_str(), "r");
        if (!pipe_) return;
        char line[64] = {};
        if (std::fgets(line, sizeof line, pipe_) && std::sscanf(line, "%d %d", &port_, &pid_) == 2) return;
        port_ = 0;
    }
    ~PageServer() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        if (pipe_) ::pclose(pipe_);
    }
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;
    bool running() const { return port_ > 0; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    std::FILE* pipe_ = nullptr;
    int port_ = 0;
    int pid_ = 0;
};

// The real browser on pages of a loopback server, run as the unprivileged test user, since
// Chromium refuses root without a flag the search never passes.
class RealHiddenBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "Chromium is not installed (scripts/setup installs it)";
        if (::geteuid() == 0 && !brind::testing::test_user_ids()) GTEST_SKIP() << "the test user is missing";
        brind::testing::give_to_test_user(scratch.path());
        fs::create_directories(scratch.path() / "home");
        brind::testing::give_to_test_user(scratch.path() / "home");
        fs::create_directories(pages);
    }
    void TearDown() override { set_search_hosts_for_tests(SearchHosts{}); }
    void page(const std::string& name, const std::string& html) { std::ofstream(pages / (name + ".html")) << html; }
    // Starts the server on the pages written so far and points both engines at it.
    void serve() {
        server = std::make_unique<PageServer>(pages);
        ASSERT_TRUE(server->running()) << "the page server did not start";
        SearchHosts hosts;
        hosts.bing = hosts.duckduckgo = server->base();
        set_search_hosts_for_tests(hosts);
    }
    // The search's answer as the test user: {"answer"} or {"error"}, with the profile's mode
    // and owner as that user saw them.
    nlohmann::json search_as_test_user(const std::string& query) {
        const fs::path home = scratch.path() / "home";
        auto out = brind::testing::run_as_test_user([&] {
            ::setenv("HOME", home.c_str(), 1);
            HiddenBrowserOptions options;
            options.cache_folder = home / ".cache" / "app";
            // The real browser on a loaded machine can need more than the search's own limit;
            // these tests are about what it finds, not how soon.
            options.browser_limit = std::chrono::seconds(90);
            auto r = search_html_pages(query, 5, runtime::make_cancel_token(), options);
            nlohmann::json report = r ? nlohmann::json{{"answer", *r}} : nlohmann::json{{"error", r.error().message()}};
            struct stat info {};
            if (::lstat((options.cache_folder / "websearch-profile").c_str(), &info) == 0)
                report["profile"] = {{"mode", info.st_mode & 07777}, {"ours", info.st_uid == ::geteuid()}};
            return json::to_compact(report);
        });
        if (!out) return nlohmann::json{{"error", "the test user's child failed"}};
        return json::parse_strict(*out).value_or(nullptr);
    }

    brind::testing::TempDir scratch;
    const fs::path pages = scratch.path() / "pages";
    std::unique_ptr<PageServer> server;
};

TEST_F(RealHiddenBrowser, FindsResultsThatAPageScriptAddsAfterLoad) {
    const std::string item = "<li class=\"b_algo\"><h2><a href=\"https://late.example/\">solar panels"
                             " explained</a></h2><p>written by a script</p></li>";
    page("search", "<html><body><ol id=\"r\"></ol><script>setTimeout(function () {"
                   "document.getElementById('r').innerHTML = '" + item + "'; }, 300);</script></body></html>");
    ASSERT_NO_FATAL_FAILURE(serve());
    const auto report = search_as_test_user("solar panels");
    ASSERT_TRUE(report.contains("answer")) << report.dump();
    EXPECT_EQ(report["answer"]["engine"], "Bing (hidden browser)");
    EXPECT_EQ(report["answer"]["results"][0]["title"], "solar panels explained");
    EXPECT_EQ(report["profile"], (nlohmann::json{{"mode", 0700}, {"ours", true}}));
}

TEST_F(RealHiddenBrowser, ABingPageThatFailsTheFilterGivesWayToDuckDuckGo) {
    page("search", bing_page("Cooking pasta"));
    page("html", duckduckgo_page("Solar panels compared"));
    ASSERT_NO_FATAL_FAILURE(serve());
    const auto report = search_as_test_user("solar panels");
    ASSERT_TRUE(report.contains("answer")) << report.dump();
    EXPECT_EQ(report["answer"]["engine"], "DuckDuckGo (hidden browser)");
    EXPECT_EQ(report["answer"]["results"][0]["url"], "https://ddg.example/1");
}

}  // namespace
}  // namespace brind::search
