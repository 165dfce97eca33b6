#include "chrome/frames.hpp"
#include "chrome/link.hpp"
#include "chrome/requests.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "chrome/fake_link.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/files.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/scoped_manual_clock.hpp"
#include "fixtures/temp_dir.hpp"
#include "chrome/extension_ids.hpp"
#include "platform/runtime.hpp"
#include "state/paths.hpp"

namespace {

namespace chrome = brind::chrome;
using nlohmann::json;
using namespace std::chrono_literals;

using brind::chrome_test::EventLog;
using brind::chrome_test::FakeLink;

class ChromeRequests : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("HOME", home_.path().c_str());
        env_.set("XDG_DATA_HOME", nullptr);
        chrome::reset_chrome_link_state_for_tests();
        chrome::reset_request_ids_for_tests();
        brind::chrome_test::store_events_in(log_);
    }
    void TearDown() override { chrome::reset_chrome_link_state_for_tests(); }

    brind::Result<json> ask(const json& args = json::object(), bool wait = true) {
        return chrome::ask_chrome_extension("s1", "text", args, stop_, wait);
    }

    brind::testing::TempDir home_{"brind-chrome-requests"};
    brind::testing::ScopedEnv env_;
    brind::testing::ScopedManualClock clock_;
    std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>();
    brind::runtime::CancelFlag stop_;
};

json ok_answer(const json& request, json result) { return {{"id", request["id"]}, {"ok", true}, {"result", result}}; }

json needed(bool waiting, const char* key, bool value) {
    return {{"session_id", "s1"}, {"waiting", waiting}, {key, value}};
}

TEST_F(ChromeRequests, SendsTheRequestAndReturnsTheResult) {
    FakeLink link([](const json& r) { return ok_answer(r, {{"echo", r["args"]}}); });
    auto result = ask({{"b", 1}, {"a", 2}});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, (json{{"echo", {{"a", 2}, {"b", 1}}}}));
    const auto requests = link.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Ids start at the wall clock's milliseconds and are written as plain integers.
    EXPECT_EQ(requests[0]["id"], 1'700'000'000'000ULL);
    EXPECT_EQ(chrome::link_json(requests[0]), R"({"action":"text","args":{"a":2,"b":1},"id":1700000000000,"session":"s1"})");
    EXPECT_EQ(chrome::pending_answer_count(), 0u);
}

TEST_F(ChromeRequests, RefusesBodiesOverTheMessageLimit) {
    FakeLink link([](const json& r) { return ok_answer(r, nullptr); });
    // The envelope around {"t":"..."} for this id: the filler makes the body exactly the limit.
    const std::string shell = chrome::link_json({{"action", "text"}, {"args", {{"t", ""}}}, {"id", 1'700'000'000'000ULL}, {"session", "s1"}});
    const std::string fill(chrome::k_chrome_message_limit - shell.size(), 'x');
    EXPECT_TRUE(ask({{"t", fill}}));
    chrome::reset_request_ids_for_tests();
    auto over = ask({{"t", fill + "x"}});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), chrome::k_too_large_text);
    EXPECT_EQ(link.requests().size(), 1u);
    EXPECT_TRUE(log_->taken().empty());
}

TEST_F(ChromeRequests, WithoutALinkAnswersAtOnceOrShowsTheCard) {
    struct Case {
        const char* name;
        bool wait;
        bool sink;
        std::optional<std::chrono::milliseconds> not_now_ago;
        std::string text;
        bool card;
    };
    const std::vector<Case> cases = {
        {"caller does not wait", false, true, std::nullopt, chrome::k_not_connected_text, false},
        {"events cannot be sent yet", true, false, std::nullopt, chrome::k_not_connected_text, false},
        {"Not now 44.9 s ago", true, true, 44'900ms, chrome::k_not_now_text, false},
        {"Not now in the future", true, true, -1'000ms, chrome::k_not_now_text, false},
        {"Not now 45.0 s ago: the card again", true, true, 45'000ms, chrome::k_not_connected_text, true},
        {"no Not now: the card, then 240 s", true, true, std::nullopt, chrome::k_not_connected_text, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chrome::reset_chrome_link_state_for_tests();
        log_->events.clear();
        if (c.sink) SetUp();
        if (c.not_now_ago) chrome::set_chrome_not_now_at(clock_.mono() - *c.not_now_ago);
        const auto slept_before = clock_.slept();
        auto result = ask(json::object(), c.wait);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.text);
        const auto events = log_->taken();
        if (!c.card) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0], (std::pair<std::string, json>{"chrome-needed", needed(true, "added", false)}));
        EXPECT_EQ(events[1], (std::pair<std::string, json>{"chrome-needed", needed(false, "connected", false)}));
        // At exactly 240 s the link is looked for once more; only past it the request gives up.
        EXPECT_EQ(clock_.slept() - slept_before, 240'250ms);
    }
}

TEST_F(ChromeRequests, WhatEndsTheWaitOnTheCard) {
    struct Case {
        const char* name;
        std::function<void(std::unique_ptr<FakeLink>&)> on_card;
        std::string text;  // empty: the request succeeds on the new link
        bool connected;
    };
    const std::vector<Case> cases = {
        {"a link comes up",
         [](std::unique_ptr<FakeLink>& link) {
             link = std::make_unique<FakeLink>([](const json& r) { return ok_answer(r, "sent"); });
         },
         "", true},
        {"the user chooses Not now",
         [this](std::unique_ptr<FakeLink>&) { chrome::set_chrome_not_now_at(clock_.mono()); }, chrome::k_not_now_text,
         false},
        {"the run is stopped", [this](std::unique_ptr<FakeLink>&) { stop_.raise(); }, "cancelled", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FakeLink> link;
        log_->events.clear();
        log_->react = [&](const std::string&, const json& payload) {
            if (payload["waiting"] == true) c.on_card(link);
        };
        auto result = ask();
        log_->react = nullptr;
        if (c.text.empty()) {
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_EQ(*result, "sent");
            ASSERT_TRUE(link);
            EXPECT_EQ(link->requests().size(), 1u);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), c.text);
        }
        const auto events = log_->taken();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].second, needed(false, "connected", c.connected));
        link.reset();
        chrome::reset_chrome_link_state_for_tests();
        SetUp();
    }
}

TEST_F(ChromeRequests, ReadsTheAnswer) {
    const std::string advice = std::string(". ") + chrome::k_chrome_advice_text;
    struct Case {
        json answer;  // without its id
        std::optional<json> result;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"ok", true}}, json(nullptr), ""},
        {{{"ok", true}, {"result", {{"a", 1}}}}, json{{"a", 1}}, ""},
        {{{"ok", "true"}}, std::nullopt, "Chrome could not do that"},
        {{{"ok", "true"}, {"error", "nope"}}, std::nullopt, "nope"},
        {{{"ok", false}}, std::nullopt, "Chrome could not do that"},
        {{{"ok", false}, {"error", 5}}, std::nullopt, "Chrome could not do that"},
        {{{"result", 1}}, std::nullopt, "Chrome could not do that"},
        {{{"ok", false}, {"error", "Tab was closed"}}, std::nullopt, "Tab was closed"},
        {{{"ok", false}, {"error", "This Page Cannot Be Scripted"}}, std::nullopt, "This Page Cannot Be Scripted" + advice},
        {{{"ok", false}, {"error", "Cannot access a chrome:// URL"}}, std::nullopt, "Cannot access a chrome:// URL" + advice},
        {{{"ok", false}, {"error", "blocked by the ExtensionsSettings policy"}}, std::nullopt,
         "blocked by the ExtensionsSettings policy" + advice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        FakeLink link([&](const json& r) {
            json reply = c.answer;
            reply["id"] = r["id"];
            return reply;
        });
        auto result = ask();
        if (c.result) {
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_EQ(*result, *c.result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), c.error);
        }
    }
}

TEST_F(ChromeRequests, ALateAnswerIsDroppedAndDisturbsNoLaterRequest) {
    std::atomic<bool> answering{false};
    FakeLink link([&](const json& r) -> std::optional<json> {
        if (!answering) return std::nullopt;
        return ok_answer(r, "second");
    });
    auto first = std::async(std::launch::async, [&] { return ask(); });
    ASSERT_TRUE(brind::testing::eventually([&] { return link.requests().size() == 1; }));
    clock_.advance(45s);
    auto timed_out = first.get();
    ASSERT_FALSE(timed_out);
    const std::uint64_t id = link.requests()[0]["id"];
    EXPECT_EQ(timed_out.error().message(),
              "Chrome did not answer request " + std::to_string(id) +
                  " within 45s. The step may still have happened: look at the page (browser_read or "
                  "browser_screenshot) before repeating it");
    chrome::dispatch_extension_message({{"id", id}, {"ok", true}, {"result", "late"}});
    answering = true;
    auto second = ask();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, "second");
    EXPECT_EQ(link.requests()[1]["id"], id + 1);
}

TEST_F(ChromeRequests, AStopWakesTheAnswerWait) {
    FakeLink link([](const json&) { return std::nullopt; });
    auto waiting = std::async(std::launch::async, [&] { return ask(); });
    ASSERT_TRUE(brind::testing::eventually([&] { return link.requests().size() == 1; }));
    stop_.raise();
    auto result = waiting.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "cancelled");
    EXPECT_EQ(chrome::pending_answer_count(), 0u);
}

TEST_F(ChromeRequests, TenWaitersFailWhenTheirLinkEnds) {
    FakeLink link([](const json&) { return std::nullopt; });
    std::vector<std::future<brind::Result<json>>> waiters;
    for (int i = 0; i < 10; ++i) waiters.push_back(std::async(std::launch::async, [&] { return ask(); }));
    ASSERT_TRUE(brind::testing::eventually([&] { return chrome::pending_answer_count() == 10; }));
    link.close();
    // The clock does not move: only the closing can end these waits.
    for (auto& w : waiters) {
        auto result = w.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), chrome::k_not_connected_text);
    }
    EXPECT_FALSE(chrome::current_link());
}

TEST_F(ChromeRequests, WhenTheNewerHostClosesTheOlderBecomesTheLink) {
    std::promise<json> older_request;
    std::atomic<bool> older_answers{false};
    std::mutex held_mutex;
    std::optional<json> held;
    FakeLink older([&](const json& r) -> std::optional<json> {
        if (older_answers) return ok_answer(r, "older again");
        std::lock_guard lock(held_mutex);
        held = r;
        return std::nullopt;
    });
    auto pending = std::async(std::launch::async, [&] { return ask(); });
    ASSERT_TRUE(brind::testing::eventually([&] { return older.requests().size() == 1; }));
    {
        FakeLink newer([](const json& r) { return ok_answer(r, "newer"); });
        EXPECT_EQ(chrome::current_link()->id, newer.id());
        EXPECT_EQ(ask().value_or("failed"), "newer");
    }
    // The newer one closed: the older one is the link, and its request still waits.
    ASSERT_TRUE(chrome::current_link());
    EXPECT_EQ(chrome::current_link()->id, older.id());
    {
        std::lock_guard lock(held_mutex);
        chrome::dispatch_extension_message(ok_answer(*held, "older"));
    }
    auto answered = pending.get();
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_EQ(*answered, "older");
    older_answers = true;
    EXPECT_EQ(ask().value_or("failed"), "older again");
}

// The card says whether the extension is already in a profile of a browser the registration
// serves: from the store, or the shipped folder loaded by hand once its id is allowed.
TEST_F(ChromeRequests, TheCardKnowsAnInstalledExtension) {
    namespace fs = std::filesystem;
    const fs::path home = home_.path();
    const std::string store(chrome::store_extension_id());
    const std::string hand = "abcdefghijklmnopabcdefghijklmnop";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<std::string> browser;
    };
    const std::vector<Case> cases = {
        {"nothing", [] {}, std::nullopt},
        {"a profile of Chromium without it", [&] { fs::create_directories(home / ".config/chromium/Default/Extensions"); },
         std::nullopt},
        {"loaded by hand but not allowed",
         [&] { brind::testing::put_file(home / ".config/chromium/Default/Secure Preferences", "{\"extensions\":{\"settings\":{\"" + hand + "\":{}}}}"); },
         std::nullopt},
        {"loaded by hand and allowed",
         [&] { ASSERT_TRUE(chrome::remember_extension_id(brind::state::resolve_app_data_dir(), hand)); }, ".config/chromium"},
        {"from the store in Brave, which comes first",
         [&] { fs::create_directories(home / ".config/BraveSoftware/Brave-Browser/Profile 2/Extensions" / store); },
         ".config/BraveSoftware/Brave-Browser"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(chrome::browser_with_extension(), c.browser);
        EXPECT_EQ(chrome::is_extension_installed(), c.browser.has_value());
    }
    fs::remove_all(home / ".config");
    EXPECT_FALSE(chrome::is_extension_installed());
    fs::create_directories(home / ".config/google-chrome/Profile 1/Extensions" / store);
    fs::create_directories(home / ".config/google-chrome/Default");
    EXPECT_TRUE(chrome::is_extension_installed());
    log_->react = [this](const std::string&, const json&) { stop_.raise(); };
    EXPECT_FALSE(ask());
    const auto events = log_->taken();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].second, needed(true, "added", true));
}

TEST_F(ChromeRequests, PanelMessagesAndStrayMessages) {
    const std::vector<std::pair<json, bool>> cases = {
        {{{"id", -1}, {"panel", {{"kind", "hi"}}}}, true},
        {{{"panel", {{"kind", "hi"}}}}, true},
        {{{"id", 7}, {"panel", {{"kind", "hi"}}}}, false},
        {{{"id", 1.5}, {"panel", {{"kind", "hi"}}}}, true},
        {{{"panel", 3}}, false},
        {json::array({1}), false},
        {"text", false},
    };
    for (const auto& [message, panel] : cases) {
        SCOPED_TRACE(message.dump());
        log_->events.clear();
        chrome::dispatch_extension_message(message);
        const auto events = log_->taken();
        if (!panel) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, "chrome-panel");
        EXPECT_EQ(events[0].second, (json{{"kind", "hi"}}));
    }
}

}  // namespace
