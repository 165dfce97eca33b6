#pragma once
// A link whose far end is the test, and a record of the events the bridge sent: the stand-ins
// of the request and command tests.

#include "chrome/link.hpp"
#include "chrome/requests.hpp"
#include "platform/channel.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brind::chrome_test {

using nlohmann::json;

// The events the bridge sent, and an optional reaction to each (run on the requesting thread).
struct EventLog {
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> events;
    std::function<void(const std::string&, const json&)> react;

    std::vector<std::pair<std::string, json>> taken() {
        std::lock_guard lock(mutex);
        return events;
    }
};

// A link whose far end is this test: frames sent on it are decoded and handed to `answer`,
// which may reply through the dispatcher as the extension would.
class FakeLink {
public:
    explicit FakeLink(std::function<std::optional<json>(const json&)> answer) : id_(brind::chrome::take_link_id()) {
        auto [sender, receiver] = brind::runtime::make_channel<std::string>();
        reader_ = std::thread([this, receiver = std::move(receiver), answer = std::move(answer)]() mutable {
            while (auto frame = receiver.recv()) {
                const json request = json::parse(frame->substr(4));
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request);
                }
                if (auto reply = answer(request)) brind::chrome::dispatch_extension_message(*reply);
            }
        });
        brind::chrome::chrome_connection_opened({sender, id_, false});
    }
    ~FakeLink() {
        close();
        if (reader_.joinable()) reader_.join();
    }
    void close() {
        if (closed_.exchange(true)) return;
        brind::chrome::chrome_connection_closed(id_);
    }
    std::uint64_t id() const { return id_; }
    std::vector<json> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    std::uint64_t id_;
    std::atomic<bool> closed_{false};
    std::mutex mutex_;
    std::vector<json> requests_;
    std::thread reader_;
};

// Makes `log` the bridge's events sink; each event is noted, then handed to its reaction.
inline void store_events_in(const std::shared_ptr<EventLog>& log) {
    brind::chrome::store_chrome_events([log](const std::string& event, const json& payload) {
        std::function<void(const std::string&, const json&)> react;
        {
            std::lock_guard lock(log->mutex);
            log->events.emplace_back(event, payload);
            react = log->react;
        }
        if (react) react(event, payload);
    });
}

}  // namespace brind::chrome_test
