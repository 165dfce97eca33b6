#include "chrome/link.hpp"

#include "chrome/cloud_relay.hpp"
#include "platform/runtime.hpp"

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

namespace brind::chrome {

namespace {

std::atomic<std::uint64_t> g_next_link_id{1};

// The link mutex guards the current link and the open connections.
struct Links {
    std::mutex mutex;
    std::optional<ChromeLink> current;
    std::map<std::uint64_t, FrameSender> open;  // by link id: the newest is the last
};

Links& links() {
    static auto* state = new Links();  // immortal: connection threads may outlive main
    return *state;
}

struct PendingEntry {
    std::shared_ptr<AnswerSlot> slot;
    std::uint64_t link_id = 0;
};

struct Pending {
    std::mutex mutex;
    std::map<std::uint64_t, PendingEntry> by_id;
};

Pending& pending() {
    static auto* state = new Pending();
    return *state;
}

struct NotNow {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> at;
};

NotNow& not_now() {
    static auto* state = new NotNow();
    return *state;
}

struct Events {
    std::mutex mutex;
    std::shared_ptr<const ChromeEvents> sink;
};

Events& events() {
    static auto* state = new Events();
    return *state;
}

std::atomic<bool> g_cloud_online{false};

// Closes the slots of the requests sent on `link_id`; called under the link mutex.
void fail_pending_on(std::uint64_t link_id) {
    std::vector<std::shared_ptr<AnswerSlot>> failed;
    {
        std::lock_guard lock(pending().mutex);
        for (auto it = pending().by_id.begin(); it != pending().by_id.end();) {
            if (it->second.link_id == link_id) {
                failed.push_back(std::move(it->second.slot));
                it = pending().by_id.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& slot : failed) slot->close();
}

}  // namespace

std::uint64_t take_link_id() { return g_next_link_id.fetch_add(1); }

std::optional<ChromeLink> current_link() {
    std::lock_guard lock(links().mutex);
    return links().current;
}

void chrome_connection_opened(const ChromeLink& link) {
    std::lock_guard lock(links().mutex);
    links().open[link.id] = link.sender;
    links().current = link;
}

void chrome_connection_closed(std::uint64_t id) {
    std::lock_guard lock(links().mutex);
    links().open.erase(id);
    fail_pending_on(id);
    if (!links().current || links().current->id != id) return;
    links().current.reset();
    if (!links().open.empty()) {
        const auto& [newest_id, sender] = *links().open.rbegin();
        links().current = ChromeLink{sender, newest_id, false};
    } else if (chrome_cloud_online()) {
        links().current = start_cloud_link();
    }
}

void chrome_cloud_changed(bool online) {
    g_cloud_online = online;
    std::lock_guard lock(links().mutex);
    auto& current = links().current;
    if (!current && online) {
        current = start_cloud_link();
    } else if (current && current->cloud && !online) {
        current.reset();
        std::map<std::uint64_t, PendingEntry> dropped;
        {
            std::lock_guard pending_lock(pending().mutex);
            dropped.swap(pending().by_id);
        }
        for (auto& [id, entry] : dropped) entry.slot->close();
    }
}

bool chrome_link_connected() {
    std::lock_guard lock(links().mutex);
    return links().current.has_value();
}

AnswerSlot::Outcome AnswerSlot::wait(std::chrono::milliseconds slice, const runtime::CancelFlag& stop) {
    runtime::CancelCallback wake(&stop, [this] {
        std::lock_guard lock(mutex_);
        ready_.notify_all();
    });
    std::unique_lock lock(mutex_);
    const auto done = [&] { return answer_ || closed_ || stop.raised(); };
    ready_.wait_for(lock, slice, done);
    if (answer_) return Outcome::answer;
    if (closed_) return Outcome::closed;
    if (stop.raised()) return Outcome::stopped;
    return Outcome::timeout;
}

nlohmann::json AnswerSlot::take() {
    std::lock_guard lock(mutex_);
    if (!answer_) return nullptr;
    return std::move(*answer_);
}

void AnswerSlot::deliver(nlohmann::json message) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || answer_) return;
        answer_ = std::make_shared<nlohmann::json>(std::move(message));
    }
    ready_.notify_all();
}

void AnswerSlot::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

std::shared_ptr<AnswerSlot> register_pending_answer(std::uint64_t request_id, std::uint64_t link_id) {
    auto slot = std::make_shared<AnswerSlot>();
    std::shared_ptr<AnswerSlot> replaced;
    {
        std::lock_guard lock(pending().mutex);
        auto& entry = pending().by_id[request_id];
        replaced = std::move(entry.slot);
        entry = PendingEntry{slot, link_id};
    }
    if (replaced) replaced->close();
    return slot;
}

void remove_pending_answer(std::uint64_t request_id) {
    std::lock_guard lock(pending().mutex);
    pending().by_id.erase(request_id);
}

bool deliver_pending_answer(std::uint64_t request_id, nlohmann::json message) {
    std::shared_ptr<AnswerSlot> slot;
    {
        std::lock_guard lock(pending().mutex);
        auto it = pending().by_id.find(request_id);
        if (it == pending().by_id.end()) return false;
        slot = std::move(it->second.slot);
        pending().by_id.erase(it);
    }
    slot->deliver(std::move(message));
    return true;
}

std::size_t pending_answer_count() {
    std::lock_guard lock(pending().mutex);
    return pending().by_id.size();
}

std::optional<std::chrono::steady_clock::time_point> chrome_not_now_at() {
    std::lock_guard lock(not_now().mutex);
    return not_now().at;
}

void set_chrome_not_now_at(std::optional<std::chrono::steady_clock::time_point> at) {
    std::lock_guard lock(not_now().mutex);
    not_now().at = at;
}

bool chrome_cloud_online() { return g_cloud_online.load(); }

void store_chrome_events(ChromeEvents sink) {
    std::lock_guard lock(events().mutex);
    if (events().sink || !sink) return;
    events().sink = std::make_shared<const ChromeEvents>(std::move(sink));
}

std::shared_ptr<const ChromeEvents> chrome_events() {
    std::lock_guard lock(events().mutex);
    return events().sink;
}

void reset_chrome_link_state_for_tests() {
    {
        std::lock_guard lock(links().mutex);
        links().current.reset();
        links().open.clear();
    }
    std::map<std::uint64_t, PendingEntry> dropped;
    {
        std::lock_guard lock(pending().mutex);
        dropped.swap(pending().by_id);
    }
    for (auto& [id, entry] : dropped) entry.slot->close();
    set_chrome_not_now_at(std::nullopt);
    g_cloud_online = false;
    std::lock_guard lock(events().mutex);
    events().sink.reset();
}

}  // namespace brind::chrome
