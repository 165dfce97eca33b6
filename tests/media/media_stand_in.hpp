#pragma once
// A stand-in for the hosted media function on a loopback HTTPS server, with a certificate
// made by `openssl req -x509` when the stand-in starts. Each test scripts the actions it
// expects (action name -> reply) and the files its result links point at; every request to
// the function is logged with its body and its Authorization header.

#include <httplib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/eventually.hpp"
#include "fixtures/local_http_server.hpp"
#include "fixtures/temp_dir.hpp"
#include "llm/runtime_keys.hpp"
#include "media/media_client.hpp"
#include "state/providers.hpp"

namespace brind::testing {

struct LoggedMediaRequest {
    nlohmann::json body;
    std::string authorization;
    std::string content_type;
    std::string action() const { return body.is_object() && body.contains("action") ? body.value("action", "") : ""; }
};

class MediaStandIn {
public:
    using Action = std::function<void(const nlohmann::json& body, httplib::Response& res)>;

    MediaStandIn() {
        const auto cert = certs_.path() / "cert.pem", key = certs_.path() / "key.pem";
        const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                                    "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
                                    key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << "openssl could not make the test certificate";
        ca_file_ = cert.string();
        server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
        server_->set_keep_alive_max_count(1);
        server_->Post("/functions/v1/media", [this](const httplib::Request& req, httplib::Response& res) {
            LoggedMediaRequest logged;
            logged.body = nlohmann::json::parse(req.body, nullptr, false);
            logged.authorization = req.get_header_value("Authorization");
            logged.content_type = req.get_header_value("Content-Type");
            Action action;
            {
                std::lock_guard lock(mutex_);
                log_.push_back(logged);
                const auto it = actions_.find(logged.action());
                if (it != actions_.end()) action = it->second;
            }
            if (!action) {
                res.status = 500;
                res.set_content(R"({"message":"unscripted action"})", "application/json");
                return;
            }
            action(logged.body, res);
        });
        server_->Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::string bytes;
            {
                std::lock_guard lock(mutex_);
                const auto it = files_.find(req.matches[1].str());
                if (it == files_.end()) {
                    res.status = 404;
                    return;
                }
                bytes = it->second;
            }
            res.set_content(bytes, "application/octet-stream");
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        brind::testing::eventually([&] { return server_->is_running(); });
        keys_->store(state::k_gateway_provider, std::string("acct-key"));
    }
    ~MediaStandIn() {
        release.open();
        server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    MediaStandIn(const MediaStandIn&) = delete;
    MediaStandIn& operator=(const MediaStandIn&) = delete;

    // The client's view of the stand-in, signed in with the key "acct-key".
    media::MediaService service() const {
        media::MediaService s;
        s.keys = keys_;
        s.endpoint = base() + "/functions/v1/media";
        s.ca_file = ca_file_;
        return s;
    }
    std::shared_ptr<llm::RuntimeKeys> keys() const { return keys_; }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string link(const std::string& name) const { return base() + "/files/" + name; }
    httplib::SSLServer& server() { return *server_; }

    void on(const std::string& action, Action reply) {
        std::lock_guard lock(mutex_);
        actions_[action] = std::move(reply);
    }
    // The action answers 200 with `reply` every time.
    void answer(const std::string& action, nlohmann::json reply) {
        on(action, [reply](const nlohmann::json&, httplib::Response& res) { res.set_content(reply.dump(), "application/json"); });
    }
    // The action answers the replies in turn, the last one again once they are used up.
    void answer_in_turn(const std::string& action, std::vector<std::pair<int, nlohmann::json>> replies) {
        auto next = std::make_shared<std::size_t>(0);
        auto list = std::make_shared<std::vector<std::pair<int, nlohmann::json>>>(std::move(replies));
        on(action, [next, list, this](const nlohmann::json&, httplib::Response& res) {
            std::size_t i;
            {
                std::lock_guard lock(mutex_);
                i = std::min(*next, list->size() - 1);
                ++*next;
            }
            res.status = (*list)[i].first;
            res.set_content((*list)[i].second.dump(), "application/json");
        });
    }
    void serve_file(const std::string& name, std::string bytes) {
        std::lock_guard lock(mutex_);
        files_[name] = std::move(bytes);
    }

    std::vector<LoggedMediaRequest> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    std::vector<LoggedMediaRequest> requests(const std::string& action) const {
        std::vector<LoggedMediaRequest> out;
        for (auto& r : log())
            if (r.action() == action) out.push_back(r);
        return out;
    }

    Gate release;  // opened on teardown, so handlers that hold a reply back return

private:
    TempDir certs_{"brind-media-certs"};
    std::string ca_file_;
    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread thread_;
    std::shared_ptr<llm::RuntimeKeys> keys_ = std::make_shared<llm::RuntimeKeys>();
    mutable std::mutex mutex_;  // guards actions_, files_, log_
    std::map<std::string, Action> actions_;
    std::map<std::string, std::string> files_;
    std::vector<LoggedMediaRequest> log_;
};

}  // namespace brind::testing
