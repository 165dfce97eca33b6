#include "pane/tools/browser_bridge.hpp"

#include "pane/view/pane_facade.hpp"
#include "platform/clock.hpp"
#include "platform/temp_files.hpp"
#include "shell/shell.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

namespace brind::pane {

using nlohmann::json;

class BrowserWaiter {
public:
    void put(json answer) {
        {
            std::lock_guard lock(mutex_);
            answer_ = std::move(answer);
        }
        cv_.notify_all();
    }
    void wake() { cv_.notify_all(); }
    // The answer once it is there, waiting at most `slice` (or until `give_up` holds).
    template <typename Pred>
    std::optional<json> wait(std::chrono::milliseconds slice, Pred give_up) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, slice, [&] { return answer_.has_value() || give_up(); });
        return answer_;
    }

private:
    std::mutex mutex_;  // guards answer_
    std::condition_variable cv_;
    std::optional<json> answer_;
};

namespace {

// Every waiting request by id; the mutex is held only to insert or take one, never while
// waiting or emitting.
struct WaiterTable {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<BrowserWaiter>, std::less<>> waiters;
};

WaiterTable& table() {
    static auto* t = new WaiterTable;
    return *t;
}

std::string new_request_id() { return "browser-" + files::random_hex(32); }

}  // namespace

std::shared_ptr<BrowserWaiter> take_browser_waiter(std::string_view id) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.waiters.find(id);
    if (it == t.waiters.end()) return nullptr;
    auto waiter = std::move(it->second);
    t.waiters.erase(it);
    return waiter;
}

std::size_t pending_browser_requests() {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    return t.waiters.size();
}

Result<json> send_browser_request(const BrowserRequestSink& sink, std::string_view session, std::string_view action,
                                  const json& args, const runtime::CancelToken& stop, int seconds) {
    const std::string id = new_request_id();
    auto waiter = std::make_shared<BrowserWaiter>();
    {
        auto& t = table();
        std::lock_guard lock(t.mutex);
        t.waiters.emplace(id, waiter);
    }
    const json request{{"id", id}, {"action", action}, {"session", session}, {"args", args}};
    // The allowance runs from before the request goes out, so whoever receives it (the page, or
    // a test moving the clock on) sees a deadline that is already set.
    const auto deadline = runtime::clock().mono() + std::chrono::seconds(seconds);
    if (auto sent = sink(request); !sent) {
        take_browser_waiter(id);
        return fail("could not reach the browser window: " + sent.error().message());
    }
    auto stopped = [&stop] { return stop && stop->raised(); };
    // A stop wakes the wait at once; the slice is only the longest it sleeps.
    runtime::CancelCallback on_stop(stop.get(), [waiter] { waiter->wake(); });
    for (;;) {
        if (auto answer = waiter->wait(k_bridge_slice, stopped)) return std::move(*answer);
        const bool cancelled = stopped();
        if (!cancelled && runtime::clock().mono() <= deadline) continue;
        if (!take_browser_waiter(id)) {
            // The answer took the entry first: it is being handed over and wins.
            for (;;)
                if (auto answer = waiter->wait(k_bridge_slice, [] { return false; })) return std::move(*answer);
        }
        if (cancelled) return fail(std::string(k_cancelled_text));
        return fail(std::string(k_no_answer_text) + " within " + std::to_string(seconds) + "s");
    }
}

Result<json> send_browser_request(shell::App& app, std::string_view session, std::string_view action,
                                  const json& args, const runtime::CancelToken& stop, int seconds) {
    // Events reach the interface's page only: the pane shows remote pages, which must never
    // see what the agent asks or answer in the interface's name.
    auto sink = [&app](const json& request) -> Result<void> {
        if (!app.window_exists("main")) return fail("the app window is gone");
        app.emit(k_browser_request_event, request);
        return {};
    };
    return send_browser_request(sink, session, action, args, stop, seconds);
}

json browser_answer(bool ok, const json& result, const json& error) {
    if (ok) return json{{"ok", true}, {"result", result}};
    return json{{"ok", false},
                {"error", error.is_string() ? error : json(std::string(k_browser_action_failed_text))}};
}

void deliver_browser_answer(std::string_view id, json answer) {
    if (auto waiter = take_browser_waiter(id)) waiter->put(std::move(answer));
}

}  // namespace brind::pane
