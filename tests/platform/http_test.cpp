#include "platform/http.hpp"
#include "platform/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "fixtures/local_http_server.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace brind::http {
namespace {


using Gate = brind::testing::Gate;
using LocalServer = brind::testing::LocalHttpServer;

// A socket that accepts connections (in the kernel's backlog) and never answers.
struct SilentSocket {
    int fd = -1;
    int port = 0;
    SilentSocket() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd, 8), 0);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~SilentSocket() { ::close(fd); }
};

class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~EnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::string header_or_dash(const httplib::Request& req, const char* name) {
    return req.has_header(name) ? req.get_header_value(name) : "-";
}

// The parts of a request the redirect rules touch, as one line.
void echo(const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " body=" + req.body + " auth=" + header_or_dash(req, "Authorization") +
                        " key=" + header_or_dash(req, "X-Api-Key") + " cookie=" + header_or_dash(req, "Cookie") +
                        " trace=" + header_or_dash(req, "X-Trace") + " type=" + header_or_dash(req, "Content-Type"),
                    "text/plain");
}

std::string compress(const std::string& text, int window_bits) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, text.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(HttpClient, StatusHeadersBodiesAndPooledConnections) {
    LocalServer s;
    s.keep_alive(5);
    s.any("/echo", echo);
    s.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_header("X-Thing", "Yes");
        res.set_content("not here", "text/plain");
    });
    s.server.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    s.start();

    Request post;
    post.method = "POST";
    post.url = s.url("/echo");
    post.body = "{\"a\":1}";
    post.headers = {{"Content-Type", "application/json"}, {"X-Trace", "t1"}};
    auto r = send(post);
    ASSERT_TRUE(r) << r.error().long_form();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "POST body={\"a\":1} auth=- key=- cookie=- trace=t1 type=application/json");
    EXPECT_EQ(r->header("CONTENT-TYPE"), "text/plain");
    EXPECT_EQ(r->final_url, s.url("/echo"));

    // An error status is an answer, not a failure.
    auto missing = send({.url = s.url("/missing")});
    ASSERT_TRUE(missing) << missing.error().long_form();
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "not here");
    EXPECT_EQ(missing->header("x-thing"), "Yes");
    EXPECT_FALSE(missing->header("x-other"));
    for (const auto& [name, value] : missing->headers) EXPECT_EQ(name, text::ascii_lower(name));

    // Two requests in a row go over the same kept-alive connection.
    auto first = send({.url = s.url("/port")});
    auto second = send({.url = s.url("/port"), .headers = {{"Connection", "close"}}});
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, second->body);
}

TEST(HttpClient, CompressedBodiesAreDecoded) {
    const std::string text(2000, 'z');
    LocalServer s;
    std::string accept_encoding;
    for (auto [path, bits, coding] : {std::tuple{"/gzip", 31, "gzip"}, std::tuple{"/deflate", 15, "deflate"}}) {
        s.server.Get(path, [&, bits, coding](const httplib::Request& req, httplib::Response& res) {
            accept_encoding = req.get_header_value("Accept-Encoding");
            res.set_header("Content-Encoding", coding);
            res.set_content(compress(text, bits), "application/octet-stream");
        });
    }
    s.start();
    for (const char* path : {"/gzip", "/deflate"}) {
        SCOPED_TRACE(path);
        auto r = send({.url = s.url(path)});
        ASSERT_TRUE(r) << r.error().long_form();
        EXPECT_EQ(r->body, text);
        EXPECT_NE(accept_encoding.find("gzip"), std::string::npos) << accept_encoding;
    }
}

TEST(HttpClient, StreamDeliversChunksAsTheyArrive) {
    LocalServer s;
    Gate got_first;
    s.server.Get("/chunks", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Kind", "stream");
        res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
            sink.write("one", 3);
            // The second piece is only written once the client has the first.
            if (got_first.wait()) sink.write("two", 3);
            sink.done();
            return true;
        });
    });
    s.start();

    std::optional<long> head_status;
    std::vector<std::string> chunks;
    auto r = stream(
        {.url = s.url("/chunks")},
        [&](const Response& head) {
            head_status = head.status;
            EXPECT_EQ(head.header("x-kind"), "stream");
            EXPECT_TRUE(chunks.empty());
            return true;
        },
        [&](std::string_view chunk) {
            chunks.emplace_back(chunk);
            got_first.open();
            return true;
        });
    ASSERT_TRUE(r) << r.error().long_form();
    EXPECT_EQ(head_status, 200);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.empty());
    ASSERT_GE(chunks.size(), 2u);
    EXPECT_EQ(chunks.front(), "one");
    std::string all;
    for (const auto& c : chunks) all += c;
    EXPECT_EQ(all, "onetwo");
}

TEST(HttpClient, StreamStopsWhenTheCallerSaysSo) {
    LocalServer s;
    s.server.Get("/forever", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
            return sink.write("tick", 4);  // false once the client has gone
        });
    });
    s.start();

    // Refused at the head: no body is read.
    int chunks = 0;
    auto at_head = stream({.url = s.url("/forever")}, [](const Response&) { return false; },
                          [&](std::string_view) { return ++chunks, true; });
    ASSERT_TRUE(at_head) << at_head.error().long_form();
    EXPECT_EQ(at_head->status, 200);
    EXPECT_EQ(chunks, 0);

    auto at_chunk = stream({.url = s.url("/forever")}, [](const Response&) { return true; },
                           [&](std::string_view) { return ++chunks < 3; });
    ASSERT_TRUE(at_chunk) << at_chunk.error().long_form();
    EXPECT_EQ(chunks, 3);
}

TEST(HttpClient, CancelFromAnotherThreadStopsTheStream) {
    LocalServer s;
    s.server.Get("/forever", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // pacing only
            return sink.write("tick", 4);
        });
    });
    s.start();

    std::atomic<bool> cancel{false};
    Gate streaming;
    std::optional<Result<Response>> result;
    std::thread client([&] {
        result = stream({.url = s.url("/forever")}, {}, [&](std::string_view) {
            streaming.open();
            return true;
        }, &cancel);
    });
    const bool started = streaming.wait();
    cancel = true;
    client.join();
    ASSERT_TRUE(started);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message(), k_cancelled);
}

TEST(HttpClient, LimitsNameTheLimitThatWasHit) {
    SilentSocket silent;
    LocalServer s;
    s.server.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
            sink.write("first", 5);
            s.release.wait();
            sink.done();
            return true;
        });
    });
    s.start();
    const std::string silent_url = "http://127.0.0.1:" + std::to_string(silent.port) + "/";

    struct Case {
        const char* name;
        Request request;
        std::string want;
    };
    using std::chrono::milliseconds;
    const Case cases[] = {
        {"head", {.url = silent_url, .head_timeout = milliseconds(200)}, "the server did not answer within 200 ms"},
        {"total before head", {.url = silent_url, .total_timeout = milliseconds(300)}, "the request did not finish within 300 ms"},
        {"total mid-body", {.url = s.url("/stall"), .total_timeout = milliseconds(300)}, "the request did not finish within 300 ms"},
        {"idle", {.url = s.url("/stall"), .idle_timeout = milliseconds(200)}, "the server sent nothing for 200 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = send(c.request);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.want);
    }

    // A predicate works as the cancel signal too, also before any answer.
    int polls = 0;
    auto cancelled = send({.url = silent_url}, [&] { return ++polls > 3; });
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message(), k_cancelled);
}

TEST(HttpClient, FailuresNameTheUrlButNoHeaderValues) {
    // A port that was free a moment ago: nobody listens there.
    int port = 0;
    {
        SilentSocket probe;
        port = probe.port;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
    auto refused = send({.url = url, .headers = {{"Authorization", "Bearer sk-secret-123"}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "error sending request for url (" + url + ")");
    ASSERT_NE(refused.error().cause(), nullptr);
    EXPECT_EQ(refused.error().long_form().find("sk-secret-123"), std::string::npos);

    // A header that would smuggle a second header line is refused before anything is sent.
    auto injected = send({.url = url, .headers = {{"X-Api-Key", "sk-secret-123\r\nX-Evil: 1"}}});
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error().message(), "the request header X-Api-Key is not valid");

    auto bad_scheme = send({.url = "file:///etc/passwd"});
    ASSERT_FALSE(bad_scheme);
    EXPECT_EQ(bad_scheme.error().message(), "error sending request for url (file:///etc/passwd)");
}

TEST(HttpClient, RedirectsKeepCredentialsOnlyWithinTheOrigin) {
    LocalServer a, b;
    b.any("/echo", echo);
    a.any("/echo", echo);
    const std::string b_echo = b.url("/echo");
    a.any("/same-302", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 302); });
    a.any("/same-301", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 301); });
    a.any("/see-other", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("echo", 303); });
    a.any("/same-308", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 308); });
    a.any("/other-307", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(b_echo, 307); });
    a.any("/other-302", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(b_echo, 302); });
    // Back to the first origin after a detour: what was dropped stays dropped.
    b.any("/back", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(a.url("/echo"), 307); });
    a.any("/via-b", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(b.url("/back"), 307); });
    a.any("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
    a.start();
    b.start();

    const std::vector<std::pair<std::string, std::string>> secrets = {
        {"Authorization", "Bearer k1"}, {"X-Api-Key", "k2"}, {"Cookie", "c=1"},
        {"X-Trace", "t"},               {"Content-Type", "application/json"}};
    const std::string kept = " auth=Bearer k1 key=k2 cookie=c=1 trace=t";
    const std::string dropped = " auth=- key=- cookie=- trace=t";
    struct Case {
        const char* method;
        const char* path;
        std::string want_body;
        std::string want_url;
    };
    const Case cases[] = {
        {"GET", "/same-302", "GET body=" + kept + " type=application/json", a.url("/echo")},
        {"POST", "/same-302", "GET body=" + kept + " type=-", a.url("/echo")},
        {"POST", "/same-301", "GET body=" + kept + " type=-", a.url("/echo")},
        {"PUT", "/same-302", "PUT body=data" + kept + " type=application/json", a.url("/echo")},
        {"POST", "/see-other", "GET body=" + kept + " type=-", a.url("/echo")},
        {"PUT", "/see-other", "GET body=" + kept + " type=-", a.url("/echo")},
        {"POST", "/same-308", "POST body=data" + kept + " type=application/json", a.url("/echo")},
        {"POST", "/other-307", "POST body=data" + dropped + " type=application/json", b_echo},
        {"POST", "/other-302", "GET body=" + dropped + " type=-", b_echo},
        {"POST", "/via-b", "POST body=data" + dropped + " type=application/json", a.url("/echo")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        Request req{.method = c.method, .url = a.url(c.path), .headers = secrets};
        if (req.method != "GET") req.body = "data";
        auto r = send(req);
        ASSERT_TRUE(r) << r.error().long_form();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, c.want_body);
        EXPECT_EQ(r->final_url, c.want_url);
    }

    auto loop = send({.url = a.url("/loop")});
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().message(), "error following redirect for url (" + a.url("/loop") + ")");
    EXPECT_EQ(loop.error().long_form(), loop.error().message() + ": too many redirects");

    auto not_followed = send({.url = a.url("/same-302"), .follow_redirects = false});
    ASSERT_TRUE(not_followed) << not_followed.error().long_form();
    EXPECT_EQ(not_followed->status, 302);
    EXPECT_EQ(not_followed->header("location"), "/echo");

    // Streaming shows the head of the final answer only.
    std::vector<long> heads;
    std::string body;
    auto streamed = stream({.url = a.url("/other-302")}, [&](const Response& h) { return heads.push_back(h.status), true; },
                           [&](std::string_view c) { return body += c, true; });
    ASSERT_TRUE(streamed) << streamed.error().long_form();
    EXPECT_EQ(heads, std::vector<long>{200});
    EXPECT_EQ(streamed->final_url, b_echo);
    EXPECT_EQ(body.substr(0, 4), "GET ");
}

TEST(HttpClient, ProxyVariablesAreHonoured) {
    LocalServer proxy, direct;
    std::mutex m;
    std::vector<std::string> seen;  // request lines as the proxy got them
    proxy.server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(m);
            seen.push_back(req.method + " " + req.target);
        }
        res.set_content("via proxy", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    direct.server.Get("/here", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
    proxy.start();
    direct.start();

    const std::string target = "http://brind-test.invalid/path?q=1";
    for (const char* var : {"http_proxy", "ALL_PROXY", "all_proxy"}) {
        SCOPED_TRACE(var);
        EnvVar env(var, proxy.url("").c_str());
        auto r = send({.url = target});
        ASSERT_TRUE(r) << r.error().long_form();
        EXPECT_EQ(r->body, "via proxy");
        std::lock_guard lock(m);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), "GET " + target);
    }

    EnvVar env("http_proxy", proxy.url("").c_str());
    EnvVar skip("no_proxy", "127.0.0.1");
    auto r = send({.url = direct.url("/here")});
    ASSERT_TRUE(r) << r.error().long_form();
    EXPECT_EQ(r->body, "direct");
}

TEST(HttpClient, PinnedAddressNoProxyAndErrorKinds) {
    LocalServer server, proxy;
    server.server.Get("/host", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.get_header_value("Host"), "text/plain");
    });
    proxy.server.set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_content("via proxy", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    server.start();
    proxy.start();
    EnvVar env("http_proxy", proxy.url("").c_str());

    // The name is never looked up: the connection goes to the pinned address, the Host
    // header keeps the name, and switching proxies off bypasses the environment's proxy.
    const std::string named = "http://pinned.brind-test.invalid:" + std::to_string(server.port) + "/host";
    auto pinned = exchange({.url = named, .connect_address = "127.0.0.1", .use_proxy = false}, nullptr, nullptr);
    ASSERT_TRUE(pinned) << pinned.error().error.long_form();
    EXPECT_EQ(pinned->body, "pinned.brind-test.invalid:" + std::to_string(server.port));

    // The pin stays with its request: the same name alone resolves to nothing.
    auto alone = exchange({.url = named, .use_proxy = false}, nullptr, nullptr);
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().kind, ErrorKind::could_not_connect) << alone.error().error.long_form();

    auto via_proxy = send({.url = named});
    ASSERT_TRUE(via_proxy) << via_proxy.error().long_form();
    EXPECT_EQ(via_proxy->body, "via proxy");

    int free_port = 0;
    {
        SilentSocket probe;
        free_port = probe.port;
    }
    auto refused = exchange({.url = "http://127.0.0.1:" + std::to_string(free_port) + "/", .use_proxy = false},
                            nullptr, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::could_not_connect);

    SilentSocket silent;
    const std::string silent_url = "http://127.0.0.1:" + std::to_string(silent.port) + "/";
    auto timed_out = exchange({.url = silent_url, .total_timeout = std::chrono::milliseconds(300), .use_proxy = false},
                              nullptr, nullptr);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, ErrorKind::timed_out);

    // A raised run flag ends a transfer that would otherwise wait for the server forever.
    runtime::CancelFlag stop;
    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.raise();
    });
    auto cancelled = exchange({.url = silent_url, .head_timeout = std::chrono::milliseconds(0), .use_proxy = false},
                              nullptr, nullptr, &stop);
    raiser.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled);
    EXPECT_EQ(cancelled.error().error.message(), k_cancelled);
}

TEST(HttpClient, UrlEncodeComponent) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b&c=d/e?f#g+h%", "a%20b%26c%3Dd%2Fe%3Ff%23g%2Bh%25"},
        {"caf\xC3\xA9", "caf%C3%A9"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(url_encode_component(in), want) << in;
}

}  // namespace
}  // namespace brind::http
