// The browser tools on the real pane and a loopback page, with the interface's side of the
// bridge answered by the test from the requests the main page really received: the route each
// call takes, sequences and their limits, uploads, screenshots and what is added to results.
#include "pane/action_fixture.hpp"
#include "fixtures/files.hpp"
#include "fixtures/scoped_manual_clock.hpp"
#include "fixtures/temp_dir.hpp"
#include "pane/tools/browser_bridge.hpp"
#include "pane/tools/browser_tools.hpp"
#include "pane/tools/screenshot_files.hpp"
#include "platform/base64.hpp"
#include "platform/raster.hpp"

namespace brind::testing {
namespace {

const std::string k_page = std::string(R"HTML(<!doctype html><title>tools</title>
<style>body { margin: 0; } .at { position: absolute; margin: 0; border: 0; padding: 0; }</style>
<button id=btn class=at style="left:10px;top:10px;width:100px;height:40px">Press me</button>
<input id=pw type=password class=at style="left:10px;top:100px;width:200px;height:24px">
<input id=plain class=at style="left:10px;top:140px;width:200px;height:24px">
<input id=files type=file class=at style="left:300px;top:10px;width:200px;height:24px">
<div style="height:3000px"></div>
)HTML") + k_event_log_script;

// Keeps every browser-request the main page hears and answers it, unless the page's own
// browser panel answered first: either way the request took the interface's route.
class InterfaceStandIn {
public:
    explicit InterfaceStandIn(PaneFixture& f) : f_(f) {
        f_.main_js("window.__requests = []; window.__brind.listen('browser-request', (e) => "
                   "window.__requests.push(e.payload)); return true;");
        thread_ = std::thread([this] {
            while (!done_.load()) {
                json seen = f_.main_js("return window.__requests.splice(0);");
                if (seen.is_array())
                    for (const auto& r : seen) answer(r);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~InterfaceStandIn() {
        done_ = true;
        thread_.join();
    }
    std::vector<std::string> actions() {
        std::lock_guard lock(m_);
        return actions_;
    }
    void clear() {
        std::lock_guard lock(m_);
        actions_.clear();
    }
private:
    void answer(const json& request) {
        const std::string action = request.value("action", std::string());
        {
            std::lock_guard lock(m_);
            actions_.push_back(action);
        }
        const json result = {{"via", "interface"}, {"action", action}};
        pane::deliver_browser_answer(request.value("id", std::string()), pane::browser_answer(true, result, nullptr));
    }

    PaneFixture& f_;
    std::atomic<bool> done_{false};
    std::thread thread_;
    std::mutex m_;  // guards actions_
    std::vector<std::string> actions_;
};

// Raises the run's stop on its `at`-th sleep: a stop that comes in the middle of a wait.
class StopOnSleep : public ScopedManualClock {
public:
    StopOnSleep(runtime::CancelToken stop, int at) : stop_(std::move(stop)), at_(at) {}
    bool sleep_for(std::chrono::milliseconds d, const runtime::CancelFlag* cancel) const override {
        if (++calls_ == at_) stop_->raise();
        return ManualClock::sleep_for(d, cancel);
    }

private:
    runtime::CancelToken stop_;
    int at_;
    mutable std::atomic<int> calls_{0};
};

std::string error_of(const Result<json>& r) { return r ? "(succeeded: " + r->dump() + ")" : r.error().message(); }

json steps_of(std::size_t n, const json& step) { return json{{"steps", json(std::vector<json>(n, step))}}; }

// The pages, the project and the tools' environment and context of one program start.
struct ToolsRig {
    LocalHttpServer server;
    TempDir project;
    PaneFixture f;
    pane::PaneToolEnv tools_env;
    tools::ToolContext ctx;

    ToolsRig() {
        serve_page(server, "/page", k_page);
        serve_page(server, "/checkout/cart", k_page);
        server.start();
        put_file(project.path() / "photo.png", std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
        put_file(project.path() / ".env", "API_KEY=1");
        tools_env.pane.off_limits_domain = "127.0.0.1";
        tools_env.path_classifier = [] {
            return pane::PathClassifier([](std::string_view p) -> std::optional<std::string> {
                if (p.ends_with(".env")) return std::string("keys and secrets");
                return std::nullopt;
            });
        };
        ctx.session_id = "s1";
        ctx.stop = runtime::make_cancel_token();
        ctx.workspace_root = project.path();
    }
    // Runs `scenario` once the page is open in the shown pane.
    void run(const std::function<void(InterfaceStandIn&)>& scenario) {
        f.run([&] {
            InterfaceStandIn interface(f);
            const std::string off_limits = tools_env.pane.off_limits_domain;
            tools_env.pane = f.env();
            tools_env.pane.off_limits_domain = off_limits;
            ctx.app = f.app.get();
            ASSERT_TRUE(open_logged_page(f, server.url("/page")));
            scenario(interface);
        });
    }
    Result<json> act(const std::string& action, const json& args) {
        return pane::run_browser_action(tools_env, ctx, action, args);
    }
    Result<json> sequence(const json& args) { return pane::browser_sequence(tools_env, ctx, args); }
};

TEST(BrowserTools, RoutesAndSequences) {
    ToolsRig r;
    r.run([&](InterfaceStandIn& interface) {
        // Shown: a click drives the pane itself; an open still asks the interface.
        take_log(r.f);
        auto clicked = r.act("click", {{"selector", "#btn"}});
        ASSERT_TRUE(clicked) << error_of(clicked);
        EXPECT_EQ((*clicked)["clicked"], "button \"Press me\"");
        EXPECT_EQ(take_log(r.f, {"click"}).size(), 1u);
        (void)r.act("open", {{"url", r.server.url("/page")}});
        EXPECT_TRUE(eventually([&] { return interface.actions() == std::vector<std::string>{"open"}; }));
        ASSERT_TRUE(r.f.page_says("document.readyState === 'complete' && Array.isArray(window.log)", true));

        // Nothing typed into a password field comes back; plain text does.
        auto secret = r.act("type", {{"selector", "#pw"}, {"text", "hunter2"}});
        ASSERT_TRUE(secret) << error_of(secret);
        EXPECT_EQ(secret->dump().find("hunter2"), std::string::npos) << secret->dump();
        EXPECT_TRUE(r.f.page_says("document.getElementById('pw').value", "hunter2"));
        auto plain = r.act("type", {{"selector", "#plain"}, {"text", "hello"}});
        ASSERT_TRUE(plain) << error_of(plain);
        EXPECT_EQ((*plain)["typed"], "hello");

        // Sequences: 13 steps reach no page, 12 run; waits are clamped and follow the stop.
        take_log(r.f);
        interface.clear();
        auto thirteen = r.sequence(steps_of(13, {{"action", "click"}, {"selector", "#btn"}}));
        EXPECT_EQ(error_of(thirteen), "browser_sequence supports at most 12 steps per call");
        EXPECT_EQ(take_log(r.f, {"click"}), json::array());
        EXPECT_TRUE(interface.actions().empty());
        EXPECT_EQ(error_of(r.sequence({{"steps", json::array()}})), "missing non-empty 'steps' array");
        auto twelve = r.sequence(steps_of(12, {{"action", " wait "}}));
        ASSERT_TRUE(twelve) << error_of(twelve);
        EXPECT_EQ((*twelve)["did"], "ran 12 step(s)");
        EXPECT_EQ((*twelve)["steps"][0], (json{{"action", "wait"}, {"result", {{"waitedMs", 0}}}}));
        {
            ScopedManualClock clock;
            auto waits = pane::browser_sequence(
                r.tools_env, r.ctx,
                {{"steps", {{{"action", "wait"}, {"ms", 7000}}, {{"action", "wait"}, {"ms", -5}}, {{"action", "wait"}}}}});
            ASSERT_TRUE(waits) << error_of(waits);
            EXPECT_EQ((*waits)["steps"][0]["result"]["waitedMs"], 5000);
            EXPECT_EQ((*waits)["steps"][1]["result"]["waitedMs"], 0);
            EXPECT_EQ((*waits)["steps"][2]["result"]["waitedMs"], 0);
            EXPECT_GE(clock.slept(), std::chrono::milliseconds(5000));
        }
        {
            tools::ToolContext stopping = r.ctx;
            stopping.stop = runtime::make_cancel_token();
            StopOnSleep clock(stopping.stop, 3);
            auto stopped = pane::browser_sequence(r.tools_env, stopping, {{"steps", {{{"action", "wait"}, {"ms", 5000}}}}});
            EXPECT_EQ(error_of(stopped), "cancelled");
            EXPECT_LE(clock.slept(), std::chrono::milliseconds(150));
            EXPECT_EQ(error_of(pane::run_browser_action(r.tools_env, stopping, "click", {{"selector", "#btn"}})),
                      "cancelled");
        }
        auto failing = r.sequence(
            {{"steps", {{{"action", "click"}, {"selector", "#btn"}}, {{"action", "type"}, {"selector", "#none"}, {"text", "x"}}}}});
        EXPECT_TRUE(error_of(failing).starts_with("step 2 (type) failed after 1 completed step(s): ")) << error_of(failing);
        EXPECT_EQ(error_of(r.sequence({{"steps", {{{"action", "jump"}}}}})),
                  "step 1 has unknown action 'jump'; use click, type, press, scroll, hover or wait");
        EXPECT_EQ(error_of(r.sequence({{"steps", {{{"ms", 1}}}}})),
                  "step 1 has unknown action ''; use click, type, press, scroll, hover or wait");

        // Hidden: a click and a sequence ask the interface; an upload cannot be had.
        interface.clear();
        ASSERT_EQ(r.f.command("pane_browser_visible", {{"visible", false}}), k_ok);
        take_log(r.f);
        (void)r.act("click", {{"selector", "#btn"}});
        EXPECT_EQ(take_log(r.f, {"click"}), json::array());
        (void)r.sequence(steps_of(2, {{"action", "wait"}}));
        EXPECT_EQ(error_of(pane::browser_upload(r.tools_env, r.ctx, {{"paths", {"photo.png"}}})), pane::k_upload_needs_pane_text);
        (void)pane::pane_browser_screenshot(r.tools_env, r.ctx, json::object());
        EXPECT_TRUE(eventually([&] {
            return interface.actions() == std::vector<std::string>{"click", "sequence", "screenshot"};
        })) << ::testing::PrintToString(interface.actions());
    });
    SKIP_WITHOUT_DISPLAY(r.f);
}

TEST(BrowserTools, UploadsPicturesReadingsAndOffLimitsPages) {
    ToolsRig r;
    r.run([&](InterfaceStandIn&) {
        // Uploads: a blank selector is no selector; a secret never reaches the page.
        auto uploaded = pane::browser_upload(r.tools_env, r.ctx, {{"paths", {"photo.png"}}, {"selector", "   "}});
        ASSERT_TRUE(uploaded) << error_of(uploaded);
        EXPECT_EQ((*uploaded)["attached"], json::array({"photo.png"}));
        EXPECT_TRUE(r.f.page_says("document.getElementById('files').files.length", 1));
        ASSERT_EQ(r.f.page_js("(() => { document.getElementById('files').value = ''; return true; })()"), true);
        EXPECT_EQ(error_of(pane::browser_upload(r.tools_env, r.ctx, {{"paths", {".env"}}})),
                  (r.project.path() / ".env").string() + " holds keys and secrets, which is never handed to a web page");
        EXPECT_EQ(r.f.page_js("document.getElementById('files').files.length"), 0);

        // Results: a reading after an open, a picture after an action.
        auto with_page = pane::attach_pane_read(r.tools_env, r.ctx, {{"read", true}}, json{{"opened", true}});
        EXPECT_EQ(with_page["page"]["url"], r.server.url("/page"));
        EXPECT_EQ(pane::attach_pane_read(r.tools_env, r.ctx, {{"read", true}}, json{{"page", 1}}), json({{"page", 1}}));
        auto with_shot = pane::attach_pane_screenshot(r.tools_env, r.ctx, {{"screenshot", "yes"}}, json{{"clicked", "x"}});
        ASSERT_TRUE(with_shot.contains("screenshotPath")) << with_shot.dump();
        EXPECT_EQ(with_shot["images"], json::array({with_shot["screenshotPath"]}));
        EXPECT_EQ(with_shot["captured"], r.server.url("/page"));
        EXPECT_EQ(with_shot["attachNote"], pane::k_screenshot_note);
        EXPECT_GT(with_shot["width"].get<int>(), 100);
        EXPECT_TRUE(std::filesystem::exists(with_shot["screenshotPath"].get<std::string>()));

        // Off-limits: looking and scrolling go ahead; a click ends the sequence.
        ASSERT_TRUE(open_logged_page(r.f, r.server.url("/checkout/cart")));
        auto looked = r.sequence({{"steps", {{{"action", "hover"}, {"selector", "#btn"}}, {{"action", "scroll"}, {"dy", 50}}}}});
        EXPECT_TRUE(looked) << error_of(looked);
        EXPECT_EQ(error_of(r.sequence({{"steps", {{{"action", "click"}, {"selector", "#btn"}}}}})),
                  pane::off_limits_text("127.0.0.1"));

        tools::ToolContext windowless = r.ctx;
        windowless.app = nullptr;
        EXPECT_EQ(error_of(pane::run_browser_action(r.tools_env, windowless, "read", json::object())),
                  "computer use needs the app window");
        EXPECT_EQ(pane::pending_browser_requests(), 0u);
    });
    SKIP_WITHOUT_DISPLAY(r.f);
}

}  // namespace
}  // namespace brind::testing
