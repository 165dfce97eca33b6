// The loopback return of a connector sign-in, spoken to over real sockets the way a browser
// comes back: raw request lines in, the answer page out.
#include "mcp/sign_in_return.hpp"

#include "fixtures/eventually.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "mcp/mcp_commands.hpp"
#include "fixtures/scoped_manual_clock.hpp"
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

using namespace brind;

namespace {

constexpr auto k_sign_in_wait = std::chrono::seconds(20);

// Sends `request` to the return address and reads the answer to its end.
std::string visit(std::uint16_t port, std::string_view request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// A connection to the return address that sends nothing.
process::UniqueFd connect_silently(std::uint16_t port) {
    process::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

// Whether this process holds the accepted end of `client`: a socket whose peer is its address.
bool accepted_here(int client) {
    sockaddr_in own{};
    socklen_t len = sizeof own;
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&own), &len) != 0) return false;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return false;
    bool found = false;
    while (dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        if (fd > 2 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 && peer.sin_family == AF_INET &&
            peer.sin_port == own.sin_port && peer.sin_addr.s_addr == own.sin_addr.s_addr)
            found = true;
    }
    ::closedir(dir);
    return found;
}

std::string between(const std::string& s, std::string_view open, std::string_view close) {
    auto a = s.find(open);
    if (a == std::string::npos) return "<none>";
    a = s.find('>', a) + 1;
    return s.substr(a, s.find(close, a) - a);
}
std::string title_of(const std::string& answer) { return between(answer, "<h2", "</h2>"); }
std::string text_of(const std::string& answer) { return between(answer, "<p", "</p>"); }

class SignInReturn : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = mcp::open_return_address();
        ASSERT_TRUE(opened) << opened.error().message();
        address_ = std::move(*opened);
        generation_ = mcp::sign_in_generation().load();
    }
    std::future<Result<std::string>> wait(std::string state, std::optional<std::string> issuer = std::nullopt) {
        return std::async(std::launch::async, [this, state = std::move(state), issuer = std::move(issuer)] {
            return mcp::wait_for_oauth_callback(address_, state, generation_, issuer);
        });
    }
    static Result<std::string> outcome(std::future<Result<std::string>>& f) {
        if (f.wait_for(k_sign_in_wait) != std::future_status::ready) return fail("the wait did not end");
        return f.get();
    }
    std::string get(const std::string& target) { return visit(address_.port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"); }

    mcp::ReturnAddress address_;
    std::uint64_t generation_ = 0;
};

}  // namespace

TEST_F(SignInReturn, TheAddressIsLoopbackAndEveryPageIsTheTemplateWithItsTextEscaped) {
    EXPECT_EQ(address_.redirect_uri, "http://127.0.0.1:" + std::to_string(address_.port) + "/callback");
    EXPECT_NE(address_.port, 0);
    EXPECT_EQ(mcp::sign_in_page_html(false, "<b>\"Tom & Jerry\"</b>"),
              "<!doctype html><meta charset=utf-8><title>BRINDLEMARSH</title><body style=\"font-family:system-ui,"
              "sans-serif;display:grid;place-items:center;height:90vh;margin:0;background:#f7f7f8;color:#191a1c\">"
              "<div style=\"text-align:center\"><h2 style=\"margin:0 0 8px\">Sign-in did not finish</h2>"
              "<p style=\"margin:0;color:#5f6368\">&lt;b&gt;&quot;Tom &amp; Jerry&quot;&lt;/b&gt;</p></div>");

    auto f = wait("S");
    const std::string answer = get("/favicon.ico");
    const std::string page = mcp::sign_in_page_html(false, "Waiting for the sign-in.");
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                          std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
    EXPECT_EQ(title_of(get("/callback?state=S&code=c")), "Signed in");
    auto code = outcome(f);
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(*code, "c");
}

TEST_F(SignInReturn, RequestsThatDoNotEndTheWaitAreAnsweredAndTheRightReturnStillWins) {
    auto f = wait("S");
    struct Case {
        std::string request, text;
    } cases[] = {
        {"GET /favicon.ico HTTP/1.1\r\n\r\n", "Waiting for the sign-in."},
        {"GET /callback/?state=S&code=c HTTP/1.1\r\n\r\n", "Waiting for the sign-in."},
        {"GET /Callback?state=S&code=c HTTP/1.1\r\n\r\n", "Waiting for the sign-in."},
        {"GET\r\n\r\n", "Waiting for the sign-in."},
        // Not UTF-8: the line counts as empty, so the path is "/".
        {"GET /callback?state=S&code=\xff HTTP/1.1\r\n\r\n", "Waiting for the sign-in."},
        {"GET /callback?state=old&code=c HTTP/1.1\r\n\r\n",
         "This sign-in link is out of date. Start it again from BRINDLEMARSH."},
        {"GET /callback?code=c HTTP/1.1\r\n\r\n", "This sign-in link is out of date. Start it again from BRINDLEMARSH."},
        {"GET /callback?state=S+&code=c HTTP/1.1\r\n\r\n",
         "This sign-in link is out of date. Start it again from BRINDLEMARSH."},
        // A target that is no address: closed unanswered.
        {"GET :99999 HTTP/1.1\r\n\r\n", "<none>"},
    };
    for (const auto& c : cases) {
        const std::string answer = visit(address_.port, c.request);
        EXPECT_EQ(text_of(answer), c.text) << c.request;
        if (c.text != "<none>") {
            EXPECT_EQ(title_of(answer), "Sign-in did not finish") << c.request;
        }
        EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << c.request;
    }
    // A repeated name counts with its last value, and the code is form-decoded.
    const std::string answer = get("/callback?state=old&state=S&code=the+c%C3%B6de%21");
    EXPECT_EQ(text_of(answer), "You can close this tab and go back to BRINDLEMARSH.");
    auto code = outcome(f);
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(*code, "the c\xc3\xb6" "de!");
}

TEST_F(SignInReturn, ReturnsThatEndTheWaitWithoutACode) {
    struct Case {
        std::string query;
        std::optional<std::string> issuer;
        std::string page_text, failure;
    } cases[] = {
        {"state=S&error=access_denied", std::nullopt, "access_denied. You can close this tab.",
         "the sign-in was refused: access_denied"},
        {"state=S&error=access_denied&error_description=%3Cb%3E+%22Tom+%26+Jerry%22", std::nullopt,
         "&lt;b&gt; &quot;Tom &amp; Jerry&quot;. You can close this tab.",
         "the sign-in was refused: <b> \"Tom & Jerry\""},
        {"state=S&error=x&error_description=", std::nullopt, ". You can close this tab.", "the sign-in was refused: "},
        {"state=S&code=c&error=denied", std::nullopt, "denied. You can close this tab.", "the sign-in was refused: denied"},
        {"state=S", std::nullopt, "No sign-in code came back. Start it again from BRINDLEMARSH.",
         "no sign-in code came back"},
        {"state=S&code=c&iss=https%3A%2F%2Fother.example", "https://auth.example",
         "This sign-in came back from another server. Start it again from BRINDLEMARSH.",
         "the sign-in server does not match this connector"},
    };
    for (const auto& c : cases) {
        auto f = wait("S", c.issuer);
        const std::string answer = get("/callback?" + c.query);
        EXPECT_EQ(title_of(answer), "Sign-in did not finish") << c.query;
        EXPECT_EQ(text_of(answer), c.page_text) << c.query;
        auto r = outcome(f);
        ASSERT_FALSE(r) << c.query;
        EXPECT_EQ(r.error().message(), c.failure) << c.query;
    }
    // The issuer it was asked for passes.
    auto f = wait("S", "https://auth.example");
    EXPECT_EQ(title_of(get("/callback?state=S&code=c&iss=https%3A%2F%2Fauth.example")), "Signed in");
    EXPECT_EQ(outcome(f).value_or("<failed>"), "c");
}

TEST_F(SignInReturn, ACancelEndsAWaitingSignInSoonAndOneBeforeTheWaitEndsItAtOnce) {
    auto f = wait("S");
    // The loop is running once it has answered someone.
    EXPECT_EQ(text_of(get("/favicon.ico")), "Waiting for the sign-in.");
    mcp::sign_in_generation().fetch_add(1);
    auto r = outcome(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sign-in cancelled");

    // The generation moved before this wait began.
    auto late = wait("S");
    auto r2 = outcome(late);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().message(), "sign-in cancelled");
}

TEST_F(SignInReturn, ACancelEndsTheWaitSoonWhileASilentConnectionIsBeingRead) {
    auto f = wait("S");
    EXPECT_EQ(text_of(get("/favicon.ico")), "Waiting for the sign-in.");
    process::UniqueFd silent = connect_silently(address_.port);
    ASSERT_TRUE(silent);
    ASSERT_TRUE(brind::testing::eventually([&] { return accepted_here(silent.get()); }));
    const auto cancelled_at = std::chrono::steady_clock::now();
    mcp::sign_in_generation().fetch_add(1);
    auto r = outcome(f);
    const auto took = std::chrono::steady_clock::now() - cancelled_at;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sign-in cancelled");
    // The idle wait looks every 150 ms; the read limit of the connection is 5 s.
    EXPECT_LT(took, std::chrono::milliseconds(1500));
}

TEST_F(SignInReturn, NoReturnForFiveMinutesOnTheProcessClockEndsTheWait) {
    brind::testing::ScopedManualClock clock;
    auto r = mcp::wait_for_oauth_callback(address_, "S", generation_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the sign-in was not finished in the browser within 5 minutes - try again");
    EXPECT_GE(clock.slept(), mcp::k_sign_in_wait);
    EXPECT_LT(clock.slept(), mcp::k_sign_in_wait + 2 * mcp::k_sign_in_poll);
}

TEST(SignInPage, OnlyWebAddressesGoToTheBrowserAsOneArgument) {
    brind::testing::TempDir dir{"brind-browser"};
    brind::testing::ScopedEnv env;
    const std::string log = (dir.path() / "opened").string();
    env.set("PATH", ((BRIND_MCP_TEST_SCRIPTS + "/browser:") + std::getenv("PATH")).c_str());
    env.set("BRIND_BROWSER_LOG", log.c_str());
    env.set("BRIND_BROWSER_MODE", "idle");

    const char* accepted[] = {
        "https://auth.example/authorize?a=1&b=2 3", "http://localhost:8080/a", "http://127.0.0.1/a",
        "http://[::1]:9/a", "https://x.example/; rm -rf ~",
    };
    const char* refused[] = {
        "http://auth.example/authorize", "http://localhost:x@evil.example/", "javascript:alert(1)",
        "file:///etc/passwd", "ftp://x.example/", "not an address",
    };
    for (const char* a : refused) {
        auto r = mcp::open_sign_in_page(a);
        ASSERT_FALSE(r) << a;
        EXPECT_EQ(r.error().message(), "this connector's sign-in page is not a web address, so it was not opened") << a;
    }
    std::string expected;
    for (const char* a : accepted) {
        ASSERT_TRUE(mcp::open_sign_in_page(a)) << a;
        expected += std::string(a) + "\n";
    }
    // Each address arrives whole (spaces and ";" included) as the browser's one argument.
    const auto deadline = std::chrono::steady_clock::now() + k_sign_in_wait;
    while (files::read_file(log).value_or("").size() < expected.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string seen = files::read_file(log).value_or("");
    for (const char* a : accepted) EXPECT_NE(seen.find(std::string(a) + "\n"), std::string::npos) << a;
    EXPECT_EQ(seen.size(), expected.size());

    env.set("PATH", dir.path().c_str());
    auto r = mcp::open_sign_in_page("https://auth.example/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "could not open the browser");
}
