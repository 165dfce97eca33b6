#pragma once
// A cpp-httplib server on 127.0.0.1 for the search tests, with a gate that stalled handlers
// wait on until the server goes.

#include <httplib.h>

#include "fixtures/eventually.hpp"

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
        return brind::testing::eventually([&] { return requests.load() >= n; });
    }
};

}  // namespace brind::search::testing
