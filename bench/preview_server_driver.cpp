// The preview file server on its own, for bench/compare_preview_server.sh, and the load that
// script puts on it and on its peers.
//
//   bench_preview_server FOLDER
//     serves FOLDER on a port of the system's choice, prints that port on one line and runs
//     until its standard input closes.
//   bench_preview_server --load PORT CONNECTIONS REQUESTS PATH...
//     runs CONNECTIONS clients against 127.0.0.1:PORT side by side, each sending REQUESTS GETs
//     one at a time over one kept-alive connection (a new one whenever the server ends it),
//     naming the PATHs in turn; every answer must be a 200 with its whole body. Prints
//     "<requests> <seconds> <median us> <99th percentile us>", a request's time counting from
//     its connect, if it needed one, to its answer's last byte.
#include "pane/serve/preview_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool contains_folded(std::string_view text, std::string_view lower) {
    return std::search(text.begin(), text.end(), lower.begin(), lower.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           }) != text.end();
}

// One client's requests, on one connection while the server keeps it (a new one after each
// answer that ends it); false at the first answer that is not a whole 200.
bool load_one(std::uint16_t port, int requests, const std::vector<std::string>& paths, std::size_t start,
              std::vector<double>& latencies_us) {
    struct Socket {
        int fd = -1;
        ~Socket() { close(); }
        void close() {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    } sock;
    const std::string host = "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    std::string in;
    std::vector<char> buf(256 * 1024);
    for (int i = 0; i < requests; ++i) {
        const std::string request = "GET /" + paths[(start + i) % paths.size()] + " HTTP/1.1" + host;
        const auto began = Clock::now();
        if (sock.fd < 0) {
            sock.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
            const int one = 1;
            ::setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            in.clear();
        }
        if (::send(sock.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return false;
        std::size_t end = std::string::npos, need = 0;
        for (;;) {
            if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
                if (in.compare(0, 7, "HTTP/1.") != 0 || in.compare(8, 5, " 200 ") != 0) return false;
                const auto at = in.find("Content-Length: ");
                if (at == std::string::npos || at > end) return false;
                need = end + 4 + std::strtoull(in.c_str() + at + 16, nullptr, 10);
            }
            if (end != std::string::npos && in.size() >= need) break;
            const ssize_t n = ::recv(sock.fd, buf.data(), buf.size(), 0);
            if (n <= 0) return false;
            in.append(buf.data(), static_cast<std::size_t>(n));
        }
        const std::string_view head(in.data(), end);
        if (contains_folded(head, "connection: close") || (head.starts_with("HTTP/1.0") && !contains_folded(head, "keep-alive")))
            sock.close();
        in.erase(0, need);
        latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
    }
    return true;
}

int load(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s --load PORT CONNECTIONS REQUESTS PATH...\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const int connections = std::atoi(argv[3]);
    const int requests = std::atoi(argv[4]);
    const std::vector<std::string> paths(argv + 5, argv + argc);
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    const auto began = Clock::now();
    for (int c = 0; c < connections; ++c)
        threads.emplace_back([&, c] {
            if (!load_one(port, requests, paths, static_cast<std::size_t>(c) * 7, latencies[static_cast<std::size_t>(c)]))
                failed.store(true);
        });
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    if (failed.load()) {
        std::fprintf(stderr, "a request on port %u was not answered with a whole 200\n", static_cast<unsigned>(port));
        return 1;
    }
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    std::printf("%zu %.6f %.1f %.1f\n", all.size(), seconds, all[all.size() / 2], all[all.size() * 99 / 100]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--load") return load(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    brind::pane::PreviewServerConfig config;
    config.local_root = [root = std::filesystem::path(argv[1])] { return root; };
    auto server = brind::pane::PreviewServer::start(std::move(config));
    if (!server) {
        std::fprintf(stderr, "the preview server could not start: %s\n", server.error().message().c_str());
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>((*server)->port()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
