#pragma once
// The process-wide state of the link to the browser extension: the current link and the
// connections still open, the requests waiting for answers, the last Not now, whether the
// cloud relay is online, and the sink through which the bridge sends its events.
//
// Lock order: the link mutex (current_link and the open connections) before the pending
// answers' mutex; the Not-now mutex, the cloud flag and the events sink are always taken
// alone. No lock is held while sleeping or waiting.

#include "platform/channel.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace brind::runtime {
class CancelFlag;
}

namespace brind::chrome {

// A sending end of the queue of encoded frames that feeds one link's writer.
using FrameSender = runtime::Sender<std::string>;

struct ChromeLink {
    FrameSender sender;
    std::uint64_t id = 0;
    bool cloud = false;
};

// A fresh link number, unique across socket connections and cloud links.
std::uint64_t take_link_id();

// A copy of the current link; none while the extension is not linked.
std::optional<ChromeLink> current_link();

// A socket connection that has passed its hello: it becomes the current link and stays among
// the open connections until chrome_connection_closed.
void chrome_connection_opened(const ChromeLink& link);
// The connection `id` has ended: the requests sent on it fail as not connected, and when it was
// the current link the newest connection still open takes its place (else the cloud link when
// the relay is online, else none).
void chrome_connection_closed(std::uint64_t id);

// The one answer a request waits for.
class AnswerSlot {
public:
    enum class Outcome { answer, closed, stopped, timeout };
    // Waits up to `slice` for the answer, the slot's closing or `stop`; an answer or a close
    // that came earlier is seen at once.
    Outcome wait(std::chrono::milliseconds slice, const runtime::CancelFlag& stop);
    // The answer, after wait() said Outcome::answer.
    nlohmann::json take();

    void deliver(nlohmann::json message);
    void close();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::shared_ptr<nlohmann::json> answer_;
    bool closed_ = false;
};

// Registers request `request_id` sent on link `link_id` (an older entry under the id is closed
// and replaced).
std::shared_ptr<AnswerSlot> register_pending_answer(std::uint64_t request_id, std::uint64_t link_id);
void remove_pending_answer(std::uint64_t request_id);
// Hands `message` to the request waiting under `request_id`; false when none waits.
bool deliver_pending_answer(std::uint64_t request_id, nlohmann::json message);
// How many requests wait for answers.
std::size_t pending_answer_count();

// The instant of the last Not now (monotonic clock); none when forgotten.
std::optional<std::chrono::steady_clock::time_point> chrome_not_now_at();
void set_chrome_not_now_at(std::optional<std::chrono::steady_clock::time_point> at);

// Whether the cloud relay is online: the last value the page reported through chrome_cloud.
bool chrome_cloud_online();
// Stores `online` and moves the link as the relay's reachability says: with no link and the
// relay online a cloud link starts; a cloud link goes when the relay goes offline, and every
// request waiting for an answer then fails as not connected. A socket link always wins.
void chrome_cloud_changed(bool online);
// Whether a link of either kind is up.
bool chrome_link_connected();

// Where the bridge's events (chrome-needed, chrome-panel) go: the main window's page.
using ChromeEvents = std::function<void(const std::string& event, const nlohmann::json& payload)>;
// Stores the sink; only the first call counts.
void store_chrome_events(ChromeEvents events);
// The stored sink; none (an empty sink counts as none) while events cannot be sent yet.
std::shared_ptr<const ChromeEvents> chrome_events();

// Puts every piece of the state above back as at start, for tests.
void reset_chrome_link_state_for_tests();

}  // namespace brind::chrome
