// The bridge to the interface's browser tabs: each request gets only its own answer, a wait
// ends on its deadline (on the injectable clock) or its run's stop and leaves nothing behind,
// and the answers come in through the program's own browser_result command.
#include "commands/dispatcher.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/scoped_manual_clock.hpp"
#include "pane/tools/browser_bridge.hpp"
#include "pane/commands/pane_commands.hpp"
#include "platform/runtime.hpp"
#include "shell/shell.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace brind::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Stands in for the page: keeps every request it is handed.
class RequestLog {
public:
    pane::BrowserRequestSink sink() {
        return [this](const json& request) -> Result<void> {
            std::lock_guard lock(m_);
            requests_.push_back(request);
            return {};
        };
    }
    // The request for `action`, once it has arrived.
    json wait_for(const std::string& action) {
        json found;
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(m_);
            for (const auto& r : requests_)
                if (r["action"] == action) found = r;
            return !found.is_null();
        }));
        return found;
    }

private:
    std::mutex m_;
    std::vector<json> requests_;
};

// browser_result as the page sends it, through the command layer.
class ResultCommand {
public:
    ResultCommand() : dispatcher_([](std::function<void()> t) { runtime::spawn(std::move(t)); },
                                  std::make_shared<commands::Services>()) {
        pane::register_pane_commands(dispatcher_);
    }
    json send(json args) {
        auto promise = std::make_shared<std::promise<json>>();
        auto future = promise->get_future();
        shell::Invocation call;
        call.name = "browser_result";
        call.payload = std::move(args);
        call.webview_label = "main";
        call.reply = shell::Reply([promise](shell::ReplyOutcome outcome) {
            promise->set_value(outcome.ok ? json{{"ok", true}, {"value", json(outcome.value)}}
                                          : json{{"ok", false}, {"error", json(outcome.value)}});
        });
        if (!dispatcher_.dispatch_invoke(std::move(call))) return "not found";
        if (future.wait_for(30s) != std::future_status::ready) return "no answer";
        return future.get();
    }

private:
    commands::Dispatcher dispatcher_;
};

const json k_nothing = {{"ok", true}, {"value", nullptr}};

std::future<Result<json>> send_async(RequestLog& log, const std::string& action, runtime::CancelToken stop,
                                     int seconds = 30) {
    return std::async(std::launch::async, [&log, action, stop, seconds] {
        return pane::send_browser_request(log.sink(), "chat-1", action, json{{"a", action}}, stop, seconds);
    });
}

TEST(BrowserBridge, AnswersReachTheirOwnRequestsInAnyOrder) {
    ScopedManualClock clock;  // stands still: no request times out meanwhile
    RequestLog log;
    ResultCommand page;
    auto first = send_async(log, "click", nullptr);
    auto second = send_async(log, "read", nullptr);
    const json click = log.wait_for("click");
    const json read = log.wait_for("read");
    EXPECT_EQ(click["session"], "chat-1");
    EXPECT_EQ(click["args"], json({{"a", "click"}}));
    EXPECT_NE(click["id"], read["id"]);

    EXPECT_EQ(page.send({{"id", read["id"]}, {"ok", true}, {"result", {{"text", "page"}}}, {"error", nullptr}}), k_nothing);
    EXPECT_EQ(page.send({{"id", click["id"]}, {"ok", false}, {"result", nullptr}, {"error", nullptr}}), k_nothing);
    auto read_answer = second.get();
    auto click_answer = first.get();
    ASSERT_TRUE(read_answer && click_answer);
    EXPECT_EQ(*read_answer, json({{"ok", true}, {"result", {{"text", "page"}}}}));
    // No error text: the bridge's own, and never a `result` beside it.
    EXPECT_EQ(*click_answer, json({{"ok", false}, {"error", "the browser action failed"}}));
    // A second answer for the same id, and one nobody asked for, are dropped quietly.
    EXPECT_EQ(page.send({{"id", read["id"]}, {"ok", true}, {"result", 1}, {"error", nullptr}}), k_nothing);
    EXPECT_EQ(page.send({{"id", "browser-1"}, {"ok", true}, {"result", 1}, {"error", nullptr}}), k_nothing);
    EXPECT_EQ(pane::pending_browser_requests(), 0u);
}

TEST(BrowserBridge, AnswerShapes) {
    const json null;
    EXPECT_EQ(pane::browser_answer(true, null, null), json({{"ok", true}, {"result", nullptr}}));
    EXPECT_EQ(pane::browser_answer(true, json(3), json("ignored")), json({{"ok", true}, {"result", 3}}));
    EXPECT_EQ(pane::browser_answer(false, json(3), null), json({{"ok", false}, {"error", "the browser action failed"}}));
    EXPECT_EQ(pane::browser_answer(false, null, json("")), json({{"ok", false}, {"error", ""}}));
    ResultCommand page;
    EXPECT_EQ(page.send({{"ok", true}})["ok"], false) << "id is required";
    EXPECT_EQ(page.send({{"id", "x"}, {"ok", "yes"}})["ok"], false) << "ok must be a boolean";
}

TEST(BrowserBridge, DeadlinePassesOnTheClockAndALateAnswerFindsNothing) {
    ScopedManualClock clock;
    RequestLog log;
    auto waiting = send_async(log, "inspect", nullptr, 8);
    const json request = log.wait_for("inspect");
    EXPECT_EQ(pane::pending_browser_requests(), 1u);
    clock.advance(8s);  // at the deadline, not past it
    EXPECT_EQ(waiting.wait_for(400ms), std::future_status::timeout);
    clock.advance(1ms);
    auto answer = waiting.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "the browser window did not answer within 8s");
    EXPECT_EQ(pane::pending_browser_requests(), 0u);
    pane::deliver_browser_answer(request["id"].get<std::string>(), pane::browser_answer(true, json(1), json()));
    EXPECT_EQ(pane::pending_browser_requests(), 0u);
}

TEST(BrowserBridge, StopEndsTheWaitAndAFailedEmitLeavesNoEntry) {
    ScopedManualClock clock;  // the deadline never comes: only the stop can end the wait
    RequestLog log;
    auto stop = runtime::make_cancel_token();
    auto waiting = send_async(log, "sequence", stop);
    log.wait_for("sequence");
    stop->raise();
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    auto answer = waiting.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "cancelled");
    EXPECT_EQ(pane::pending_browser_requests(), 0u);

    auto unreachable = pane::send_browser_request([](const json&) -> Result<void> { return fail("no page"); }, "s",
                                                  "claim", json::object(), nullptr, 10);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().message(), "could not reach the browser window: no page");
    EXPECT_EQ(pane::pending_browser_requests(), 0u);
}

TEST(BrowserBridge, IdsShareNoGuessablePart) {
    std::vector<std::string> ids;
    for (int i = 0; i < 40; ++i) {
        auto r = pane::send_browser_request(
            [&ids](const json& request) -> Result<void> {
                ids.push_back(request["id"].get<std::string>());
                return fail("stop here");
            },
            "s", "current", json::object(), nullptr, 1);
        ASSERT_FALSE(r);
    }
    std::set<std::string> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), ids.size());
    std::set<char> first_digits;
    for (const auto& id : ids) {
        const std::string hex = id.substr(std::min<std::size_t>(id.size(), 8));
        EXPECT_TRUE(id.starts_with("browser-") && hex.size() == 32 &&
                    hex.find_first_not_of("0123456789abcdef") == std::string::npos)
            << id;
        first_digits.insert(id[8]);
    }
    // A counter would start every id the same way; 128 random bits do not.
    EXPECT_GT(first_digits.size(), 4u);
}

}  // namespace
}  // namespace brind::testing
