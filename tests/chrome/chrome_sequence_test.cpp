// browser_sequence one step at a time, and the commit check before clicks, submits and
// uploads, judged through the real approval gate, against a stand-in extension on chrome.sock.

#include "chrome/chrome_tools.hpp"
#include "chrome/commit_check.hpp"

#include <gtest/gtest.h>

#include "approval/gate.hpp"
#include "chrome/chrome_stand_in.hpp"
#include "fixtures/scoped_manual_clock.hpp"
#include "pane/actions/browser_action.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"

namespace {

namespace chrome = brind::chrome;
namespace approval = brind::approval;
using brind::chrome_test::ChromeStandIn;
using brind::chrome_test::error_answer;
using brind::chrome_test::ok_answer;
using nlohmann::json;

const std::string k_shop_site = std::string(brind::pane::k_off_limits_domain);

json steps_of(std::vector<json> steps) {
    json list = json::array();
    for (auto& step : steps) list.push_back(std::move(step));
    return json{{"target", "chrome"}, {"steps", std::move(list)}};
}

class ChromeSequence : public ::testing::Test {
protected:
    void SetUp() override {
        // The extension without a sequence action: every step is one request; a click on
        // "#pay" goes to the shop's checkout, a failing selector fails.
        host_.set_script([this](const std::string& action, const json& args) -> std::optional<json> {
            std::lock_guard lock(mutex_);
            if (action == "sequence") return error_answer("Chrome cannot \"sequence\"");
            if (action == "text") return ok_answer({{"url", url_}});
            if (args.value("selector", "") == "#broken") return error_answer("no element #broken");
            if (action == "click" && args.value("selector", "") == "#pay") url_ = "https://" + k_shop_site + "/checkout";
            ++pages_;
            return ok_answer({{"url", url_}, {"page", {{"url", url_}, {"n", pages_}, {"elements", json::array()}}}});
        });
        host_.connect();
    }
    brind::Result<json> sequence(const json& args) {
        return chrome::chrome_browser_tool(env_, host_.context(), "browser_sequence", args);
    }

    std::mutex mutex_;
    std::string url_ = "https://example.com/";
    int pages_ = 0;
    chrome::ChromeToolEnv env_;
    ChromeStandIn host_;
};

TEST_F(ChromeSequence, StepsRunOneByOneWhenTheExtensionHasNoSequence) {
    auto result = sequence(steps_of({{{"action", " click "}, {"ref", "e1"}}, {{"action", "type"}, {"text", "hi"}, {"submit", "1"}}}));
    ASSERT_TRUE(result) << result.error().message();
    // The guard before the call, the refused sequence, the first step, the guard, the second.
    EXPECT_EQ(host_.actions(), (std::vector<std::string>{"text", "sequence", "click", "text", "type"}));
    EXPECT_EQ(host_.requests()[4]["args"], (json{{"text", "hi"}, {"submit", true}}));
    EXPECT_EQ((*result)["did"], "ran 2 step(s)");
    EXPECT_EQ((*result)["target"], "chrome");
    EXPECT_EQ((*result)["note"], chrome::k_untrusted_page_note);
    // The last page is the result's; no step record keeps its own.
    EXPECT_EQ((*result)["page"]["n"], 2);
    for (const json& record : (*result)["steps"]) EXPECT_FALSE(record["result"].contains("page"));
    EXPECT_EQ((*result)["steps"][0]["action"], "click");
}

TEST_F(ChromeSequence, RefusalsAndFailures) {
    json twelve = json::array();
    for (int i = 0; i < 12; ++i) twelve.push_back({{"action", "hover"}, {"ref", "e1"}});
    json thirteen = twelve;
    thirteen.push_back({{"action", "hover"}});
    struct Case {
        const char* name;
        json args;
        std::string error;  // empty: runs
    };
    const std::vector<Case> cases = {
        {"twelve steps", {{"target", "chrome"}, {"steps", twelve}}, ""},
        {"thirteen steps", {{"target", "chrome"}, {"steps", thirteen}}, std::string(brind::pane::k_too_many_steps_text)},
        {"no steps", steps_of({}), std::string(brind::pane::k_missing_steps_text)},
        {"steps not a list", {{"target", "chrome"}, {"steps", "click"}}, std::string(brind::pane::k_missing_steps_text)},
        {"a drag first", steps_of({{{"action", "drag"}}}),
         "step 1 has unknown action 'drag'; use click, type, press, scroll, hover or wait"},
        {"no action", steps_of({{{"action", "hover"}}, {{"ref", "e1"}}}),
         "step 2 has unknown action ''; use click, type, press, scroll, hover or wait"},
        {"a failing third step",
         steps_of({{{"action", "hover"}}, {{"action", "scroll"}, {"dy", 5}}, {{"action", "click"}, {"selector", "#broken"}}}),
         "step 3 (click) failed after 2 completed step(s): no element #broken"},
        {"an old scroll", steps_of({{{"action", "scroll"}, {"text", "Prices"}}}),
         "step 1 (scroll) failed after 0 completed step(s): " + std::string(chrome::k_old_scroll_text)},
        {"a click after the checkout opened",
         steps_of({{{"action", "click"}, {"selector", "#pay"}}, {{"action", "click"}, {"ref", "e2"}}}),
         brind::pane::off_limits_text(k_shop_site)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex_);
            url_ = "https://example.com/";
        }
        host_.forget_requests();
        auto result = chrome::run_chrome_sequence_steps(env_, host_.context(), c.args);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_EQ((*result)["did"], "ran 12 step(s)");
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
        if (c.error == brind::pane::k_too_many_steps_text) {
            EXPECT_TRUE(host_.requests().empty());
        }
    }
    // A first step on the checkout is refused before the sequence starts.
    host_.forget_requests();
    auto refused = sequence(steps_of({{{"action", "click"}, {"ref", "e2"}}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(host_.actions(), std::vector<std::string>{"text"});
}

TEST_F(ChromeSequence, WaitStepsSleepInSlicesWithinBounds) {
    brind::testing::ScopedManualClock clock;
    struct Case {
        json ms;
        std::int64_t waited;
    };
    for (const auto& c : std::vector<Case>{{7000, 5000}, {"250", 250}, {json(), 0}, {-3, 0}, {12.5, 13}, {"soon", 0}}) {
        SCOPED_TRACE(c.ms.dump());
        json step{{"action", "wait"}};
        if (!c.ms.is_null()) step["ms"] = c.ms;
        const auto before = clock.slept();
        auto result = chrome::run_chrome_sequence_steps(env_, host_.context(), steps_of({step}));
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ((*result)["steps"][0]["result"], (json{{"waitedMs", c.waited}}));
        EXPECT_EQ((clock.slept() - before).count(), c.waited);
    }
    auto ctx = host_.context();
    ctx.stop->raise();
    auto stopped = chrome::run_chrome_sequence_steps(env_, ctx, steps_of({{{"action", "wait"}, {"ms", 100}}}));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "cancelled");
}

TEST(ChromeCommitLabel, WholeWordsAndCheckOut) {
    struct Case {
        const char* label;
        bool commits;
    };
    for (const auto& c : std::vector<Case>{{"Checkout", true}, {"Send message", true}, {"Re-post", true},
                                           {"Sending", false}, {"Orders", false}, {"Payment", false},
                                           {"CHECK OUT now", true}, {"Löschen or DELETE", true}, {"", false},
                                           {"päy", false}, {"Confirm✓", true}}) {
        EXPECT_EQ(chrome::is_commit_label(c.label), c.commits) << c.label;
    }
}

// What the user was asked, answered by a script.
struct AskedUser {
    std::mutex mutex;
    std::vector<approval::ApprovalRequest> asked;
    bool allow = true;
    approval::AskUser ask() {
        return [this](const approval::ConfirmRequest& request) -> std::optional<approval::UserAnswer> {
            std::lock_guard lock(mutex);
            asked.push_back(request.request);
            return approval::UserAnswer{allow, false};
        };
    }
};

class ChromeCommitGate : public ::testing::Test {
protected:
    ChromeCommitGate() {
        brind::state::Settings settings = brind::state::fresh_settings();
        settings.approval = "auto";
        input_.session_id = "chat-commit";
        input_.project_folder = host_.project();
        input_.app_state = brind::state::AppState::create(settings, std::nullopt);
        input_.stop = brind::runtime::make_cancel_token();
        services_.ask = user_.ask();
        services_.chrome_commit_check = [](std::string_view session, std::string_view tool, const json& args,
                                           const brind::runtime::CancelToken& stop) {
            return chrome::chrome_commit_check(session, tool, args, stop);
        };
    }
    // The request the gate put to the user for the call; nothing when it let the call through.
    std::optional<approval::ApprovalRequest> asked_for(std::string_view tool, const json& args) {
        std::size_t before;
        {
            std::lock_guard lock(user_.mutex);
            before = user_.asked.size();
        }
        const approval::GateResult result = approval::gate_tool_call(tool, args, input_, services_);
        std::lock_guard lock(user_.mutex);
        EXPECT_EQ(result.allowed(), user_.allow || user_.asked.size() == before);
        if (user_.asked.size() == before) return std::nullopt;
        return user_.asked.back();
    }

    ChromeStandIn host_;
    AskedUser user_;
    approval::GateInput input_;
    approval::GateServices services_;
};

TEST_F(ChromeCommitGate, DescribedTargetsGiveTheirRequests) {
    struct Case {
        const char* name;
        std::string tool;
        json args;
        json described;  // null: describe fails
        std::optional<std::pair<std::string, std::string>> request;  // title, detail
    };
    const json send_box{{"editable", true}, {"label", "Message"}, {"tag", "div"}};
    const std::vector<Case> cases = {
        {"a Checkout link", "browser_click", {{"ref", "e1"}}, {{"tag", "a"}, {"label", "Checkout now "}},
         std::pair{"Click \"Checkout now\" in your Chrome", "Checkout now "}},
        {"a search form", "browser_click", {{"ref", "e1"}}, {{"tag", "button"}, {"label", "Search"}, {"submits", true}, {"search", true}},
         std::nullopt},
        {"an unlabelled submit", "browser_click", {{"x", 10}, {"y", 20}}, {{"tag", "button"}, {"submits", true}},
         std::pair{"Click a button (it submits a form) in your Chrome", "your Chrome tab"}},
        {"an unreadable click", "browser_click", {{"ref", "e1"}}, nullptr,
         std::pair{"Click something it could not read in your Chrome", "your Chrome tab"}},
        {"a message box outside a form", "browser_type", {{"ref", "e2"}, {"text", "hi"}, {"submit", true}}, send_box,
         std::pair{"Press Enter in \"Message\" (it may send it) in your Chrome", "Message"}},
        {"typing without submit", "browser_type", {{"ref", "e2"}, {"text", "hi"}}, send_box, std::nullopt},
        {"an unreadable Enter", "browser_press", {{"key", "Enter"}}, nullptr,
         std::pair{"Press Enter on something it could not read in your Chrome", "your Chrome tab"}},
        {"ctrl+Enter in a form", "browser_press", {{"key", "ctrl+Enter"}},
         {{"typed", true}, {"inForm", true}, {"submitLabel", " Post "}},
         std::pair{"Press Enter to submit a form (\"Post\") in your Chrome", "your Chrome tab"}},
        {"Space on a div", "browser_press", {{"key", "Space"}}, {{"tag", "div"}, {"label", "Buy"}}, std::nullopt},
        {"Space on a Buy button", "browser_press", {{"key", " "}}, {{"tag", "button"}, {"label", "Buy"}},
         std::pair{"Press Enter on \"Buy\" in your Chrome", "Buy"}},
        {"a dialog on Enter", "browser_press", {{"key", "enter"}}, {{"dialog", true}},
         std::pair{"Accept the page's dialog (no text) in your Chrome", "your Chrome tab"}},
        {"a dialog on a click", "browser_click", {{"ref", "e1"}}, {{"dialog", true}, {"label", "OK"}}, std::nullopt},
        {"two uploads", "browser_upload", {{"paths", {"a/one.pdf", "/tmp/b/two.png", 3}}}, json::object(),
         std::pair{"Upload files to a page in your Chrome", "one.pdf, two.png"}},
        {"a type-then-Enter sequence", "browser_sequence",
         {{"steps", {{{"action", "type"}, {"text", "hi"}}, {{"action", "press"}, {"key", "Enter"}}}}}, send_box,
         std::pair{"Press Enter in \"Message\" (it may send it) in your Chrome", "Message"}},
        {"two committing steps", "browser_sequence",
         {{"steps", {{{"action", "click"}, {"ref", "e1"}}, {{"action", "wait"}}, {{"action", "type"}, {"submit", "yes"}}}}},
         json::object(), std::pair{"Run 3 steps in your Chrome that may submit or send something", "click, wait, type"}},
        {"a sequence that only hovers", "browser_sequence", {{"steps", {{{"action", "hover"}}}}}, send_box, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host_.set_script([&](const std::string& action, const json&) -> std::optional<json> {
            if (action != "describe") return ok_answer({{"url", "https://example.com/"}});
            return c.described.is_null() ? error_answer("no element") : ok_answer(c.described);
        });
        if (!brind::chrome::chrome_link_connected()) host_.connect();
        host_.forget_requests();
        json args = c.args;
        args["target"] = "chrome";
        auto request = asked_for(c.tool, args);
        ASSERT_EQ(request.has_value(), c.request.has_value()) << (request ? request->title : "");
        if (!request) continue;
        EXPECT_EQ(request->kind, "chrome-commit");
        EXPECT_EQ(request->title, c.request->first);
        EXPECT_EQ(request->full, c.request->second);
    }
}

TEST_F(ChromeCommitGate, DescribeAimsAtWhatTheCallAimsAt) {
    host_.set_script([](const std::string&, const json&) { return ok_answer(json::object()); });
    host_.connect();
    (void)asked_for("browser_click", {{"target", "chrome"}, {"ref", "e1"}, {"text", "Go"}, {"selector", "#a"}, {"x", 1},
                                      {"y", 2}, {"button", "left"}});
    (void)asked_for("browser_type", {{"target", "chrome"}, {"ref", "e2"}, {"text", "hello"}, {"submit", true}});
    const auto requests = host_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["args"], (json{{"ref", "e1"}, {"text", "Go"}, {"selector", "#a"}, {"x", 1}, {"y", 2}}));
    EXPECT_EQ(requests[1]["args"], (json{{"ref", "e2"}}));
}

TEST_F(ChromeCommitGate, AClickWhileNotLinkedWaitsForTheLinkThenAsks) {
    auto log = std::make_shared<brind::chrome_test::EventLog>();
    brind::chrome_test::store_events_in(log);
    host_.set_script([](const std::string& action, const json&) {
        return action == "describe" ? ok_answer({{"tag", "button"}, {"label", "Send"}}) : ok_answer(json::object());
    });
    // An upload is asked about at once, linked or not.
    auto upload = asked_for("browser_upload", {{"target", "chrome"}, {"paths", {"x/report.pdf"}}});
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->full, "report.pdf");
    std::optional<approval::ApprovalRequest> request;
    std::thread gate([&] { request = asked_for("browser_click", {{"target", "chrome"}, {"ref", "e1"}}); });
    // The connect card shows; the click is not let through while nobody is linked.
    EXPECT_TRUE(brind::testing::eventually([&] {
        for (const auto& [event, payload] : log->taken())
            if (event == "chrome-needed") return true;
        return false;
    }));
    host_.connect();
    gate.join();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->title, "Click \"Send\" in your Chrome");
    EXPECT_EQ(host_.actions(), std::vector<std::string>{"describe"});
}

TEST_F(ChromeCommitGate, AStoppedRunAsksNothing) {
    host_.set_script([](const std::string&, const json&) { return std::nullopt; });  // describe never answers
    host_.connect();
    std::thread stopper([&] {
        brind::testing::eventually([&] { return !host_.requests().empty(); });
        input_.stop->raise();
    });
    const approval::GateResult result =
        approval::gate_tool_call("browser_press", {{"target", "chrome"}, {"key", "Enter"}}, input_, services_);
    stopper.join();
    EXPECT_EQ(result.kind, approval::GateResult::Kind::stopped);
    EXPECT_TRUE(user_.asked.empty());
}

}  // namespace
