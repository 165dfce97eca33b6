// The preview file server on loopback, spoken to through raw sockets (so the bytes on the
// wire are exactly the test's) and through curl: containment, hosts, ranges, heads, the
// listener's address, and idle peers that must not hold a page's requests.
#include "pane/serve/preview_server.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"

#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brind::testing {
namespace {

namespace fs = std::filesystem;
using pane::BattleSide;
using pane::PreviewServer;
using pane::PreviewServerConfig;

// The last line of a head that asks the server to close after its answer.
const std::string k_close = "Connection: close\r\n\r\n";

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `request` as it stands and reads until the server closes (or `limit_s` passes): the
// request says "Connection: close", or the connection is closed at the head deadline.
std::string exchange(std::uint16_t port, const std::string& request, int limit_s = 20) {
    const int fd = connect_to(port);
    if (fd < 0) return "connect failed";
    timeval tv{limit_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

Answer parse(const std::string& raw) {
    Answer a;
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    a.body = raw.substr(end + 4);
    std::size_t pos = 0;
    bool first = true;
    while (pos < end) {
        std::size_t eol = raw.find("\r\n", pos);
        if (eol == std::string::npos || eol > end) eol = end;
        const std::string line = raw.substr(pos, eol - pos);
        pos = eol + 2;
        if (first) {
            first = false;
            if (line.size() >= 12) a.status = std::stoi(line.substr(9, 3));
            continue;
        }
        const auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        a.headers[name] = value;
    }
    return a;
}

std::string run(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(command.c_str(), "r"), ::pclose);
    char buf[4096];
    std::size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
    return out;
}

struct Fixture {
    TempDir dir{"brind-preview"};
    fs::path root = dir.path() / "project";
    std::unique_ptr<PreviewServer> server;

    explicit Fixture(std::function<std::optional<BattleSide>(std::string_view)> battle = {},
                     const std::function<void(PreviewServerConfig&)>& adjust = {}) {
        put_file(root / "index.html", "<p>hi</p>");
        put_file(root / "ten.txt", "0123456789");
        put_file(root / "empty.bin", "");
        put_file(root / ".env", "SECRET=1");
        put_file(root / ".git" / "config", "[core]");
        put_file(root / "a" / "b" / "c.txt", "deep");
        put_file(root / "sub" / "note.md", "x");
        put_file(root / "site" / "index.html", "<p>site</p>");
        put_file(dir.path() / "outside.txt", "outside");
        fs::create_symlink(dir.path() / "outside.txt", root / "link.txt");
        fs::create_symlink(dir.path(), root / "up");
        fs::create_symlink(".git", root / "gitlink");
        fs::create_symlink(".env", root / "envlink");
        // Links that stay inside the project, to a plain file and to a folder, and a pipe.
        fs::create_symlink("ten.txt", root / "alias.txt");
        fs::create_symlink(root / "site", root / "sitelink");
        ::mkfifo((root / "pipe").c_str(), 0600);
        PreviewServerConfig config;
        config.local_root = [r = root] { return r; };
        config.battle_side = std::move(battle);
        if (adjust) adjust(config);
        auto started = PreviewServer::start(std::move(config));
        EXPECT_TRUE(started.has_value());
        if (started) server = std::move(*started);
    }
    std::uint16_t port() const { return server->port(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
    Answer get(const std::string& target, const std::string& extra = "", const std::string& method = "GET") const {
        return parse(exchange(port(), method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra +
                                          "Connection: close\r\n\r\n"));
    }
};

const std::string k_404_body = "404 not found in this folder\n";
const std::string k_416_body = "416 that byte range does not exist\n";

TEST(PreviewServer, AnswersTheEdgeCasesOfPathsAndRanges) {
    Fixture f;
    struct Case {
        std::string target, extra;
        int status;
        std::string body, content_range, type;
    } cases[] = {
        {"/", "", 200, "<p>hi</p>", "", "text/html; charset=utf-8"},
        {"/ten.txt?x=1#frag", "", 200, "0123456789", "", "text/plain; charset=utf-8"},
        {"/a/b/c.txt", "", 200, "deep", "", "text/plain; charset=utf-8"},
        {"/site/", "", 200, "<p>site</p>", "", "text/html; charset=utf-8"},
        {"/sub/", "", 404, k_404_body, "", ""},  // a folder without index.html
        {"/.env", "", 404, k_404_body, "", ""},
        {"/../x", "", 404, k_404_body, "", ""},
        {"/../outside.txt", "", 404, k_404_body, "", ""},
        {"/a/%2e%2e/b", "", 404, k_404_body, "", ""},
        {"/.git/config", "", 404, k_404_body, "", ""},
        {"/link.txt", "", 404, k_404_body, "", ""},  // a link out of the project
        {"/up/outside.txt", "", 404, k_404_body, "", ""},
        {"/gitlink/config", "", 404, k_404_body, "", ""},  // links inside the project to dot files
        {"/envlink", "", 404, k_404_body, "", ""},
        {"/ten.txt%00.html", "", 404, k_404_body, "", ""},
        {"/..\\outside.txt", "", 404, k_404_body, "", ""},
        {"/a\\%2e%2e\\..\\outside.txt", "", 404, k_404_body, "", ""},
        {"/missing.html", "", 404, k_404_body, "", ""},
        {"/ten.txt/", "", 200, "0123456789", "", "text/plain; charset=utf-8"},
        {"/ten.txt/x", "", 404, k_404_body, "", ""},
        {"/alias.txt", "", 200, "0123456789", "", "text/plain; charset=utf-8"},
        {"/sitelink/", "", 200, "<p>site</p>", "", "text/html; charset=utf-8"},
        {"/sitelink/index.html", "", 200, "<p>site</p>", "", "text/html; charset=utf-8"},
        {"/pipe", "", 404, k_404_body, "", ""},
        {"/ten.txt", "Range: bytes=0-\r\n", 206, "0123456789", "bytes 0-9/10", ""},
        {"/ten.txt", "Range: bytes=-3\r\n", 206, "789", "bytes 7-9/10", ""},
        {"/ten.txt", "Range: bytes=5-100\r\n", 206, "56789", "bytes 5-9/10", ""},
        {"/ten.txt", "Range: bytes=0-1,4-5\r\n", 206, "01", "bytes 0-1/10", "text/plain; charset=utf-8"},
        {"/ten.txt", "Range: bytes=+2-+3\r\n", 206, "23", "bytes 2-3/10", ""},
        {"/ten.txt", "Range: bytes=10-\r\n", 416, k_416_body, "", ""},
        {"/ten.txt", "Range: bytes=3-2\r\n", 416, k_416_body, "", ""},
        {"/ten.txt", "Range: bytes=-0\r\n", 416, k_416_body, "", ""},
        {"/ten.txt", "Range: items=0-1\r\n", 416, k_416_body, "", "text/plain; charset=utf-8"},
        {"/empty.bin", "Range: bytes=0-1\r\n", 200, "", "", "application/octet-stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + " " + c.extra);
        const Answer a = f.get(c.target, c.extra);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(a.header("content-length"), std::to_string(c.body.size()));
        EXPECT_EQ(a.header("cache-control"), "no-store");
        EXPECT_EQ(a.header("connection"), "close");
        EXPECT_EQ(a.header("content-range"), c.content_range);
        if (!c.type.empty()) {
            EXPECT_EQ(a.header("content-type"), c.type);
        }
        if (c.status == 404) {
            EXPECT_EQ(a.header("content-type"), "text/plain; charset=utf-8");
        }
        EXPECT_EQ(a.headers.count("accept-ranges"), (c.status == 200 && !c.body.empty()) || c.status == 206 ? 1u : 0u);
    }
}

TEST(PreviewServer, ServesOnlyLoopbackHostsAndOnlyGetAndHead) {
    Fixture f;
    const std::string port = std::to_string(f.port());
    struct Case {
        std::string host_line;
        int status;
    } cases[] = {
        {"Host: 127.0.0.1:" + port + "\r\n", 200},
        {"Host: LOCALHOST:5173\r\n", 200},
        {"Host: [::1]:" + port + "\r\n", 200},
        {"host:  localhost \r\n", 200},
        {"Host: example.com\r\n", 403},
        {"Host: localhost.example.com\r\n", 403},
        {"Host: battle-b1-a.localhost\r\n", 403},  // no battles served without the jobs hook
        {"", 403},                                 // no Host at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host_line);
        const Answer a = parse(exchange(f.port(), "GET /ten.txt HTTP/1.1\r\n" + c.host_line + k_close));
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.status == 200 ? "0123456789" : "403 forbidden\n");
    }
    const Answer post = f.get("/ten.txt", "Content-Length: 0\r\n", "POST");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.body, "405 method not allowed\n");

    const Answer head = f.get("/ten.txt", "", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "10");
    EXPECT_EQ(head.body, "");
    const Answer refused = parse(exchange(f.port(), "HEAD /ten.txt HTTP/1.1\r\nHost: example.com\r\n" + k_close));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.header("content-length"), "14");
    EXPECT_EQ(refused.body, "");
}

TEST(PreviewServer, CurlSeesTheSameAnswers) {
    Fixture f;
    const std::string base = "curl -s --max-time 20 --path-as-is -o /dev/null -w '%{http_code}' http://" + f.host();
    EXPECT_EQ(run(base + "/ten.txt"), "200");
    EXPECT_EQ(run(base + "/../outside.txt"), "404");
    EXPECT_EQ(run(base + "/%2e%2e/outside.txt"), "404");
    EXPECT_EQ(run(base + "/ten.txt%00"), "404");
    EXPECT_EQ(run(base + "/ten.txt -H 'Host:'"), "403");  // curl leaves the header out
    EXPECT_EQ(run("curl -s --max-time 20 -r 0-1,4-5 http://" + f.host() + "/ten.txt"), "01");
    EXPECT_EQ(run("curl -s --max-time 20 -I http://" + f.host() + "/ten.txt | tr -d '\\r' | grep -i '^content-length'"),
              "Content-Length: 10\n");
}

// One kept-alive connection, read answer by answer: each is framed by its Content-Length, so
// whatever follows it is the next answer's.
struct Peer {
    int fd = -1;
    std::string in;
    explicit Peer(std::uint16_t port) : fd(connect_to(port)) {
        timeval tv{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Peer() {
        if (fd >= 0) ::close(fd);
    }
    void send(const std::string& bytes) const { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    bool fill() {
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    // The next answer; its body is left out after a HEAD request.
    Answer next(bool head_request = false) {
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return {};
        Answer a = parse(in.substr(0, end + 4));
        const std::size_t length = head_request ? 0 : std::stoul(a.header("content-length"));
        while (in.size() < end + 4 + length)
            if (!fill()) return {};
        a.body = in.substr(end + 4, length);
        in.erase(0, end + 4 + length);
        return a;
    }
    // Whether the server closed the connection (rather than the wait running out) with nothing
    // more sent.
    bool closed_by_server() {
        char c;
        return in.empty() && ::recv(fd, &c, 1, 0) == 0;
    }
};

std::string request(const Fixture& f, const std::string& method, const std::string& target, const std::string& extra = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: " + f.host() + "\r\n" + extra + "\r\n";
}

// Answers one after another on one connection, each whole and framed, ranges and refusals
// alike; the file is large enough that its bytes leave in many pieces.
TEST(PreviewServer, KeepsTheConnectionForTheNextRequest) {
    Fixture f;
    std::string big;
    for (int i = 0; big.size() < 600'000; ++i) big += std::to_string(i) + ",";
    put_file(f.root / "big.txt", big);
    Peer peer(f.port());
    struct Step {
        std::string method, target, extra;
        int status;
        std::string body;
    } steps[] = {
        {"GET", "/ten.txt", "", 200, "0123456789"},
        {"GET", "/big.txt", "Range: bytes=1000-400999\r\n", 206, big.substr(1000, 400'000)},
        {"GET", "/big.txt", "", 200, big},
        {"HEAD", "/big.txt", "", 200, ""},
        {"GET", "/missing.html", "", 404, k_404_body},
        {"GET", "/ten.txt", "Range: bytes=10-\r\n", 416, k_416_body},
        {"POST", "/ten.txt", "Content-Length: 5\r\n\r\nabcde", 405, "405 method not allowed\n"},
        {"GET", "/", "", 200, "<p>hi</p>"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.method + " " + s.target + " " + s.extra);
        // The POST's body follows its head: the extra text already ends the head.
        peer.send(s.method == "POST" ? s.method + " " + s.target + " HTTP/1.1\r\nHost: " + f.host() + "\r\n" + s.extra
                                     : request(f, s.method, s.target, s.extra));
        const Answer a = peer.next(s.method == "HEAD");
        EXPECT_EQ(a.status, s.status);
        EXPECT_EQ(a.body, s.body);
        EXPECT_EQ(a.header("connection"), "");
    }
    // Nothing stray came between the answers: the last one is read where it should start.
    peer.send(request(f, "GET", "/ten.txt", "Connection: close\r\n"));
    EXPECT_EQ(peer.next().body, "0123456789");
    EXPECT_TRUE(peer.closed_by_server());
}

// Requests sent at once are answered in their order, and the one that asks to close is the
// last: the server closes after it without reading what follows.
TEST(PreviewServer, AnswersPipelinedRequestsInTurn) {
    Fixture f;
    Peer peer(f.port());
    peer.send(request(f, "GET", "/ten.txt", "Range: bytes=2-4\r\n") + request(f, "HEAD", "/ten.txt") +
              request(f, "GET", "/a/b/c.txt") + "POST /ten.txt HTTP/1.1\r\nHost: " + f.host() +
              "\r\nContent-Length: 3\r\n\r\nxyz" + request(f, "GET", "/.env") +
              request(f, "GET", "/ten.txt", "Connection: keep-alive, Close\r\n") + request(f, "GET", "/ten.txt"));
    const Answer range = peer.next();
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, "234");
    EXPECT_EQ(range.header("content-range"), "bytes 2-4/10");
    const Answer head = peer.next(true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "10");
    EXPECT_EQ(peer.next().body, "deep");
    EXPECT_EQ(peer.next().status, 405);
    EXPECT_EQ(peer.next().body, k_404_body);
    const Answer last = peer.next();
    EXPECT_EQ(last.body, "0123456789");
    EXPECT_EQ(last.header("connection"), "close");
    EXPECT_TRUE(peer.closed_by_server());
}

// HTTP/1.0 keeps a connection only when it asks; a request with a body of unknown length is
// answered and then the connection ends, as does a head the server cannot read.
TEST(PreviewServer, ClosesWhereTheConnectionCannotGoOn) {
    Fixture f;
    const std::string host = "Host: " + f.host() + "\r\n";
    struct Case {
        std::string request;
        int status;
        std::string connection;
        bool stays_open;
    } cases[] = {
        {"GET /ten.txt HTTP/1.0\r\n" + host + "\r\n", 200, "close", false},
        {"GET /ten.txt HTTP/1.0\r\n" + host + "Connection: keep-alive\r\n\r\n", 200, "keep-alive", true},
        {"GET /ten.txt HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200, "close", false},
        {"GET /ten.txt HTTP/1.1\r\n" + host + "Content-Length: 999999\r\n\r\n", 200, "close", false},
        {"GARBAGE\r\n\r\n", 400, "close", false},
        {"GET / HTTP/2.0\r\n" + host + "\r\n", 400, "close", false},
        {"GET /ten.txt HTTP/1.1\nHost: localhost\n\n", 400, "close", false},
        // Header lines that could hide a body's length from the server but not from another reader.
        {"GET /ten.txt HTTP/1.1\r\n" + host + "Content-Length : 5\r\n\r\nGET /", 400, "close", false},
        {"GET /ten.txt HTTP/1.1\r\n" + host + "X-A: 1\r\n Content-Length: 5\r\n\r\nGET /", 400, "close", false},
        {"GET /ten.txt HTTP/1.1\r\n" + host + "no colon here\r\n\r\n", 400, "close", false},
        {"GET /ten.txt HTTP/1.1\r\n" + host + "X-Long: " + std::string(70'000, 'x') + "\r\n\r\n", 431, "close", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 60));
        Peer peer(f.port());
        peer.send(c.request);
        const Answer a = peer.next();
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.header("connection"), c.connection);
        if (c.stays_open) {
            peer.send(c.request);
            EXPECT_EQ(peer.next().body, "0123456789");
        } else {
            EXPECT_TRUE(peer.closed_by_server());
        }
    }
}

// A peer that leaves in the middle of a large file costs its connection alone: the server
// goes on answering.
TEST(PreviewServer, APeerLeavingMidFileEndsOnlyItsConnection) {
    Fixture f;
    put_file(f.root / "large.bin", std::string(16 << 20, 'x'));
    for (int i = 0; i < 3; ++i) {
        Peer peer(f.port());
        peer.send(request(f, "GET", "/large.bin"));
        ASSERT_TRUE(peer.fill());
        // Unread bytes make the close a reset: the server's next write fails at once.
        ::close(std::exchange(peer.fd, -1));
    }
    EXPECT_EQ(f.get("/ten.txt").body, "0123456789");
}

// A kept-alive connection left quiet is closed once the head deadline (shortened here) has
// passed since its last answer.
TEST(PreviewServer, ClosesAnIdleConnectionAtTheHeadDeadline) {
    Fixture f({}, [](PreviewServerConfig& c) { c.head_deadline = std::chrono::seconds(1); });
    Peer peer(f.port());
    for (int i = 0; i < 2; ++i) {
        peer.send(request(f, "GET", "/ten.txt"));
        EXPECT_EQ(peer.next().body, "0123456789");
    }
    EXPECT_TRUE(peer.closed_by_server());
}

TEST(PreviewServer, ListensOnTheLoopbackAddressAlone) {
    Fixture f;
    const std::string port = std::to_string(f.port());
    const std::string lines = run("ss -ltnH 'sport = :" + port + "'");
    ASSERT_NE(lines, "");
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < lines.size();) {
        const std::size_t eol = lines.find('\n', pos);
        const std::string line = lines.substr(pos, eol - pos);
        pos = eol == std::string::npos ? lines.size() : eol + 1;
        if (line.empty()) continue;
        ++count;
        EXPECT_NE(line.find("127.0.0.1:" + port), std::string::npos) << line;
    }
    EXPECT_EQ(count, 1u) << lines;
}

TEST(PreviewServer, IdlePeersDoNotHoldARequestBack) {
    Fixture f;
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        const int fd = connect_to(f.port());
        if (fd >= 0) idle.push_back(fd);
    }
    EXPECT_EQ(idle.size(), 200u);
    // Each idle peer may hold its worker for the 10 s receive limit; the request must be
    // answered well before any of them lets go.
    const Answer a = parse(exchange(f.port(), "GET /ten.txt HTTP/1.1\r\nHost: " + f.host() + "\r\n" + k_close, 8));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "0123456789");
    for (int fd : idle) ::close(fd);
}

// More peers than workers, each dripping a byte of its head now and then: each keeps its
// worker only until the head deadline (shortened here from 10 s), counted from its accept, so
// a normal request behind them is still answered.
TEST(PreviewServer, DrippingPeersLetGoAtTheHeadDeadline) {
    Fixture f({}, [](PreviewServerConfig& c) { c.head_deadline = std::chrono::seconds(2); });
    std::vector<int> drippers;
    for (int i = 0; i < 300; ++i) {
        const int fd = connect_to(f.port());
        if (fd < 0) continue;
        const std::string start = "GET / HTTP/1.1\r\nX-Slow: ";
        (void)::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        drippers.push_back(fd);
    }
    EXPECT_EQ(drippers.size(), 300u);
    std::atomic<bool> stop{false};
    std::thread drip([&] {
        while (!stop.load()) {
            for (int fd : drippers) (void)::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    const Answer a = parse(exchange(f.port(), "GET /ten.txt HTTP/1.1\r\nHost: " + f.host() + "\r\n" + k_close, 20));
    stop.store(true);
    drip.join();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "0123456789");
    for (int fd : drippers) ::close(fd);
}

// With every worker held and the queue full, a further connection is answered 503 at once
// instead of waiting without end.
TEST(PreviewServer, ConnectionsBeyondTheQueueAreAnswered503) {
    Fixture f({}, [](PreviewServerConfig& c) {
        c.head_deadline = std::chrono::seconds(3);
        c.max_waiting = 4;
    });
    std::vector<int> peers;
    for (int i = 0; i < 300; ++i)
        if (const int fd = connect_to(f.port()); fd >= 0) peers.push_back(fd);
    ASSERT_EQ(peers.size(), 300u);
    std::size_t busy = 0;
    for (int fd : peers) {
        timeval tv{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string got;
        char buf[512];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, std::size_t(n));
        ::close(fd);
        if (got.empty()) continue;  // held, then closed at the head deadline
        const Answer a = parse(got);
        EXPECT_EQ(a.status, 503) << got;
        EXPECT_EQ(a.body, "503 server busy\n");
        ++busy;
    }
    // 256 workers and 4 waiting: at least the other 40 were turned away.
    EXPECT_GE(busy, 40u);
}

TEST(PreviewServer, BattleHostsServeTheirCopyAndNothingOutsideIt) {
    TempDir side{"brind-battle"};
    put_file(side.path() / "web" / "index.html", "<p>side a</p>");
    put_file(side.path() / "top.txt", "top");
    fs::create_symlink("/etc", side.path() / "etc-link");
    std::string prefix;
    Fixture f([&](std::string_view host) -> std::optional<BattleSide> {
        if (host != "battle-b1-a.localhost") return std::nullopt;
        return BattleSide{side.path(), prefix};
    });
    auto battle_get = [&](const std::string& target) {
        return parse(exchange(f.port(), "GET " + target + " HTTP/1.1\r\nHost: battle-b1-a.localhost:" +
                                            std::to_string(f.port()) + "\r\n" + k_close));
    };
    prefix = "";
    EXPECT_EQ(battle_get("/top.txt").body, "top");
    prefix = "web";
    EXPECT_EQ(battle_get("/").body, "<p>side a</p>");
    for (const std::string bad : {"../../etc", "/etc", "etc-link", "web//x", "web/../.."}) {
        SCOPED_TRACE(bad);
        prefix = bad;
        for (const std::string target : {"/passwd", "/hostname", "/"}) {
            const Answer a = battle_get(target);
            EXPECT_EQ(a.status, 403) << target;
            EXPECT_EQ(a.body, "403 forbidden\n");
        }
    }
    // Another battle's host is not this one's, and is refused like any other host.
    EXPECT_EQ(parse(exchange(f.port(), "GET /top.txt HTTP/1.1\r\nHost: battle-b2-a.localhost\r\n" + k_close)).status,
              403);
}

TEST(PreviewServer, TheUrlNamesTheProcessServerOnceItRuns) {
    EXPECT_EQ(pane::preview_server_url(), std::nullopt);
    TempDir dir{"brind-preview"};
    put_file(dir.path() / "ten.txt", "0123456789");
    PreviewServerConfig config;
    config.local_root = [r = dir.path()] { return r; };
    auto port = pane::start_preview_server(std::move(config));
    ASSERT_TRUE(port.has_value());
    EXPECT_EQ(pane::preview_server_url(), "http://127.0.0.1:" + std::to_string(*port));
    EXPECT_EQ(run("curl -s --max-time 20 " + *pane::preview_server_url() + "/ten.txt"), "0123456789");
}

TEST(PreviewServer, RoutesAreProjectPathsInsideTheRoot) {
    Fixture f;
    auto state = state::AppState::create(state::fresh_settings(), f.root);
    auto empty = pane::preview_route(*state, "");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message(), "path is empty");
    struct Case {
        std::string path;
        std::optional<std::string> route;
    } cases[] = {
        {".", std::nullopt},
        {f.root.string(), std::nullopt},
        {"missing.txt", std::nullopt},
        {"a/b/c.txt", "a/b/c.txt"},
        {(f.root / "a" / "b" / "c.txt").string(), "a/b/c.txt"},
        {"a/./b/../b/c.txt", "a/b/c.txt"},
        {"link.txt", std::nullopt},
        {"../outside.txt", std::nullopt},
        {(f.dir.path() / "outside.txt").string(), std::nullopt},
    };
    for (const Case& c : cases) {
        auto route = pane::preview_route(*state, c.path);
        ASSERT_TRUE(route.has_value()) << c.path;
        EXPECT_EQ(*route, c.route) << c.path;
    }
}

TEST(PreviewServer, TypesComeFromTheExtension) {
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {
        {"a.HTML", "text/html; charset=utf-8"}, {"app.mjs", "text/javascript; charset=utf-8"},
        {"x.webmanifest", "application/json"}, {"f.woff2", "font/woff2"},
        {"clip.oga", "audio/ogg"},          {".htaccess", "application/octet-stream"},
        {"README", "application/octet-stream"}, {"a.tar.gz", "application/octet-stream"},
    };
    for (const Case& c : cases) EXPECT_EQ(pane::preview_mime_type(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace brind::testing
