#pragma once
// A loopback OAuth token endpoint (cpp-httplib) that records every request and hands out
// rotating refresh tokens, each accepted once, as real authorization servers do.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brind::testing {

class TokenEndpoint {
public:
    struct Seen {
        std::string body;
        std::string authorization;
        std::string content_type;
        std::string user_agent;
    };

    TokenEndpoint() {
        server_.set_keep_alive_max_count(1);
        port_ = server_.bind_to_any_port("127.0.0.1");
        server_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TokenEndpoint() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        cv_.notify_all();
        server_.stop();
        thread_.join();
    }

    std::string url(const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port_) + "/token";
    }
    int port() const { return port_; }

    // The next refresh token accepted; spent at its first use.
    void accept_refresh_token(const std::string& token) {
        std::lock_guard lock(mutex_);
        valid_.insert(token);
    }
    // A fixed answer instead of the rotating refresh grant.
    void answer_with(int status, std::string body) {
        std::lock_guard lock(mutex_);
        fixed_status_ = status;
        fixed_body_ = std::move(body);
    }
    // Every request is answered 307 towards `location`, as a hostile or misconfigured server might.
    void redirect_to(std::string location) {
        std::lock_guard lock(mutex_);
        redirect_ = std::move(location);
    }
    // Each refresh holds its answer this long, or until a second request arrives beside it.
    void hold_refreshes(std::chrono::milliseconds window) {
        std::lock_guard lock(mutex_);
        hold_ = window;
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    int overlapping() const {
        std::lock_guard lock(mutex_);
        return overlapping_;
    }

private:
    void answer(const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mutex_);
        seen_.push_back({req.body, req.get_header_value("Authorization"), req.get_header_value("Content-Type"),
                         req.get_header_value("User-Agent")});
        if (!redirect_.empty()) {
            res.status = 307;
            res.set_header("Location", redirect_);
            return;
        }
        if (fixed_status_) {
            res.status = fixed_status_;
            res.set_content(fixed_body_, "application/json");
            return;
        }
        if (++in_flight_ > 1) ++overlapping_;
        cv_.notify_all();
        const std::size_t arrived = seen_.size();
        cv_.wait_for(lock, hold_, [&] { return closing_ || seen_.size() > arrived; });
        --in_flight_;
        const std::string token = req.get_param_value("refresh_token");
        if (!valid_.erase(token)) {
            res.status = 400;
            res.set_content(R"({"error":"invalid_grant"})", "application/json");
            return;
        }
        ++issued_;
        const std::string next = "refresh-" + std::to_string(issued_);
        valid_.insert(next);
        res.set_content(R"({"access_token":"access-)" + std::to_string(issued_) + R"(","refresh_token":")" + next +
                            R"(","expires_in":3600,"token_type":"Bearer"})",
                        "application/json");
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::set<std::string> valid_;
    std::vector<Seen> seen_;
    std::chrono::milliseconds hold_{0};
    int in_flight_ = 0;
    int overlapping_ = 0;
    int issued_ = 0;
    int fixed_status_ = 0;
    std::string fixed_body_;
    std::string redirect_;
    bool closing_ = false;
};

}  // namespace brind::testing
