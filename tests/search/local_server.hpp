#pragma once
// A cpp-httplib server on 127.0.0.1 for the search tests, with a gate that stalled handlers
// wait on until the server goes.

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace brind::search::testing {

class Gate {
public:
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

struct LocalServer {
    httplib::Server server;
    int port = 0;
    std::thread thread;
    Gate release;
    std::atomic<int> requests{0};

    // On a free port of `address`, or on `fixed_port` when one is given.
    explicit LocalServer(const char* address = "127.0.0.1", int fixed_port = 0) {
        server.set_keep_alive_max_count(1);
        server.set_logger([this](const httplib::Request&, const httplib::Response&) { ++requests; });
        if (fixed_port == 0) port = server.bind_to_any_port(address);
        else port = server.bind_to_port(address, fixed_port) ? fixed_port : -1;
    }
    void start() {
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~LocalServer() {
        release.open();
        server.stop();
        if (thread.joinable()) thread.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

    // Waits (generously) until at least `n` requests were answered.
    bool wait_for_requests(int n) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (requests.load() < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

// A port on 127.0.0.1 that nobody listens on (it was free a moment ago).
inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace brind::search::testing
