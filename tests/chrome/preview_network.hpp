#pragma once
// The network the preview and icon tests run in: a private network and mount namespace whose
// loopback device also carries addresses the public-address rule lets through (192.88.99.7,
// 2001:4860::7) beside private ones (127.0.0.1, 10.1.2.3, ::1). HTTPS stand-ins with a
// certificate made at start answer on the public addresses; every private address listens
// on port 443 and only counts connections. The system's /etc/hosts is replaced inside the
// namespace so that every test name resolves to 127.0.0.1 there: a request that was not
// pinned to the address the injected resolver gave would land on a counted private port.

#include <httplib.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chrome/link_preview.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/local_http_server.hpp"
#include "fixtures/temp_dir.hpp"

namespace brind::chrome::testing {

inline constexpr const char* k_inside_variable = "BRIND_TEST_IN_PREVIEW_NETNS";
inline constexpr const char* k_public_v4 = "192.88.99.7";
inline constexpr const char* k_public_v6 = "2001:4860::7";

// Names the injected resolver knows; the namespace's /etc/hosts sends all of them to loopback.
inline const std::map<std::string, std::string>& test_names() {
    static const std::map<std::string, std::string> names = {
        {"social.example.com", k_public_v4},     {"www.social.example.com", k_public_v4},
        {"www.www.social.example.com", k_public_v4}, {"m.social.example.com", k_public_v4},
        {"short.example.com", k_public_v4},      {"other.example.com", k_public_v4},
        {"img.example.com", k_public_v4},        {"icons.example.com", k_public_v4},
        {"v6.example.com", k_public_v6},         {"inside.example.com", "10.1.2.3"},
        {"flip.example.com", k_public_v4},
    };
    return names;
}

// Starts this executable again inside the namespace with `filter`; skips without namespaces.
inline void run_inside_private_network(const std::string& filter) {
    if (std::getenv(k_inside_variable)) GTEST_SKIP() << "already inside the private network";
    for (const char* tool : {"/usr/bin/unshare", "/usr/sbin/ip", "/usr/bin/mount"})
        if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is missing; the preview network tests did not run";
    if (std::system("unshare -rnm true 2>/dev/null") != 0)
        GTEST_SKIP() << "this machine does not allow network namespaces; the preview network tests did not run";
    brind::testing::TempDir dir("brind-preview-net");
    const auto hosts = dir.path() / "hosts";
    {
        std::ofstream out(hosts);
        out << "127.0.0.1 localhost\n::1 localhost\n";
        for (const auto& [name, address] : test_names()) out << "127.0.0.1 " << name << "\n";
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command =
        std::string("unshare -rnm sh -c 'ip link set lo up && ip addr add ") + k_public_v4 + "/32 dev lo && " +
        "ip addr add 10.1.2.3/32 dev lo && ip -6 addr add " + k_public_v6 + "/128 dev lo nodad && " +
        "mount --bind \"$1\" /etc/hosts && " + k_inside_variable + "=1 exec \"$0\" --gtest_filter=" + filter + "' '" +
        self + "' '" + hosts.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << "the tests inside the private network failed (their output is above)";
}

// A port that accepts connections, counts them and closes them at once.
class CountingPort {
public:
    CountingPort(const char* address, int port) {
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (std::string_view(address).find(':') != std::string_view::npos) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(static_cast<std::uint16_t>(port));
            inet_pton(AF_INET6, address, &a->sin6_addr);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<std::uint16_t>(port));
            inet_pton(AF_INET, address, &a->sin_addr);
            length = sizeof *a;
        }
        fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0 && ::listen(fd_, 16) == 0;
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                ++connections;
                ::close(c);
            }
        });
    }
    ~CountingPort() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool listening() const { return listening_; }
    std::atomic<int> connections{0};

private:
    int fd_ = -1;
    bool listening_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct LoggedRequest {
    std::string host;  // the Host header
    std::string path;
};

// The stand-ins of the social sites, the picture host and the icon service: one handler table
// by path, served over HTTPS on both public addresses and over plain HTTP on the IPv4 one.
class PreviewNetwork {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    using Provider = httplib::ContentProviderWithoutLength;

    PreviewNetwork() {
        const auto& certs = certificate();
        for (const char* address : {k_public_v4, k_public_v6}) {
            auto server = std::make_unique<httplib::SSLServer>(certs.cert.c_str(), certs.key.c_str());
            serve(*server, address, 443);
            servers_.push_back(std::move(server));
        }
        auto plain = std::make_unique<httplib::Server>();
        serve(*plain, k_public_v4, 80);
        servers_.push_back(std::move(plain));
        for (const char* address : {"127.0.0.1", "10.1.2.3", "::1"}) {
            private_ports_.push_back(std::make_unique<CountingPort>(address, 443));
            EXPECT_TRUE(private_ports_.back()->listening()) << address;
        }
    }
    ~PreviewNetwork() {
        release.open();
        for (auto& s : servers_) s->stop();
        for (auto& t : threads_) t.join();
    }

    void route(const std::string& path, Handler handler) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(handler);
    }
    void page(const std::string& path, std::string body, std::string type = "text/html") {
        route(path, [body = std::move(body), type = std::move(type)](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, type);
        });
    }
    void redirect(const std::string& path, std::string location, int status = 302) {
        route(path, [location = std::move(location), status](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_header("Location", location);
        });
    }

    std::vector<LoggedRequest> log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    int requests_for(const std::string& path) {
        int n = 0;
        for (const auto& r : log()) n += r.path == path;
        return n;
    }
    int private_connections() const {
        int n = 0;
        for (const auto& p : private_ports_) n += p->connections.load();
        return n;
    }

    // Services pointed at the stand-ins: the test names through the injected resolver,
    // flip.example.com public at its first lookup and loopback after that.
    LinkPreviewServices services() {
        LinkPreviewServices s;
        s.hosts.social = {"social.example.com", "short.example.com"};
        s.hosts.product_site = "https://product.example.com";
        s.hosts.favicon_service = "https://icons.example.com/ip3/";
        s.ca_file = certificate().cert;
        s.resolve = [lookups = lookups_](const std::string& host, std::uint16_t) -> Result<std::vector<search::IpAddress>> {
            const auto& names = test_names();
            const auto it = names.find(host);
            if (it == names.end()) return fail("unknown name");
            int seen = 0;
            {
                std::lock_guard lock(lookups->mutex);
                seen = lookups->seen[host]++;
            }
            if (host == "flip.example.com" && seen > 0) return std::vector{*search::IpAddress::parse("127.0.0.1")};
            return std::vector{*search::IpAddress::parse(it->second)};
        };
        return s;
    }

    brind::testing::Gate release;  // opened on teardown so stalled handlers return

private:
    struct Certificate {
        std::string cert, key;
    };
    static const Certificate& certificate() {
        static const Certificate made = [] {
            static brind::testing::TempDir dir("brind-preview-certs");
            Certificate c{(dir.path() / "cert.pem").string(), (dir.path() / "key.pem").string()};
            const std::string command =
                "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=social.example.com -addext "
                "subjectAltName=DNS:social.example.com,DNS:*.social.example.com,DNS:www.www.social.example.com,"
                "DNS:*.example.com,IP:192.88.99.7,IP:2001:4860::7,IP:127.0.0.1,IP:10.1.2.3,IP:::1 -keyout '" +
                c.key + "' -out '" + c.cert + "' >/dev/null 2>&1";
            EXPECT_EQ(std::system(command.c_str()), 0) << "openssl could not make the test certificate";
            return c;
        }();
        return made;
    }

    void serve(httplib::Server& server, const char* address, int port) {
        server.set_keep_alive_max_count(1);
        server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            Handler handler;
            {
                std::lock_guard lock(mutex_);
                log_.push_back({req.get_header_value("Host"), req.path});
                if (auto it = routes_.find(req.path); it != routes_.end()) handler = it->second;
            }
            if (handler) handler(req, res);
            else res.status = 404;
        });
        EXPECT_TRUE(server.bind_to_port(address, port)) << address << ":" << port;
        threads_.emplace_back([&server] { server.listen_after_bind(); });
        brind::testing::eventually([&] { return server.is_running(); });
    }

    std::mutex mutex_;
    std::map<std::string, Handler> routes_;
    std::vector<LoggedRequest> log_;
    struct Lookups {
        std::mutex mutex;
        std::map<std::string, int> seen;
    };
    std::shared_ptr<Lookups> lookups_ = std::make_shared<Lookups>();
    std::vector<std::unique_ptr<httplib::Server>> servers_;
    std::vector<std::thread> threads_;
    std::vector<std::unique_ptr<CountingPort>> private_ports_;
};

}  // namespace brind::chrome::testing
