#pragma once
// The real shell with its embedded page in window "main" and the program's own dispatcher with
// the pane's commands, under Xvfb. The main thread runs the event loop; each scenario runs on a
// worker thread and works the pane the way the back end does. Pages come from loopback servers.

#include "commands/dispatcher.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/local_http_server.hpp"
#include "pane/view/capture.hpp"
#include "pane/commands/pane_commands.hpp"
#include "pane/view/pane_facade.hpp"
#include "pane/view/pane_state.hpp"
#include "pane/view/pane_view.hpp"
#include "platform/runtime.hpp"
#include "shell/child_view.hpp"
#include "shell/shell.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brind::testing {

using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr auto k_page_wait = 60s;

// A command's answer of nothing.
inline const json k_ok = {{"ok", true}, {"value", nullptr}};
// A command's refusal with `text`.
inline json refused(const std::string& text) { return {{"ok", false}, {"error", text}}; }

// A command through `dispatcher` as the page sends it: {"ok": true, "value": v} or
// {"ok": false, "error": text}.
inline json dispatch_command(commands::Dispatcher& dispatcher, const std::string& name, json args) {
    auto promise = std::make_shared<std::promise<json>>();
    auto future = promise->get_future();
    shell::Invocation call;
    call.name = name;
    call.payload = std::move(args);
    call.webview_label = "main";
    call.reply = shell::Reply([promise](shell::ReplyOutcome outcome) {
        promise->set_value(outcome.ok ? json{{"ok", true}, {"value", json(outcome.value)}}
                                      : json{{"ok", false}, {"error", json(outcome.value)}});
    });
    if (!dispatcher.dispatch_invoke(std::move(call))) return json{{"ok", false}, {"error", "not found"}};
    if (future.wait_for(k_page_wait) != std::future_status::ready) return json("no answer");
    return future.get();
}

class PaneFixture {
public:
    PaneFixture() {
        pane::pane_state().reset_for_tests();
        char tmpl[] = "/tmp/brind-pane-test-XXXXXX";
        data_dir = ::mkdtemp(tmpl);
        builder.config.identifier = "com.tessevarn.brindlemarsh.panetest";
        builder.config.product_name = "Brindlemarsh";
        builder.config.version = "1.2.3";
        builder.config.csp = shell::default_csp();
        builder.config.windows.push_back({.label = "main", .title = "Pane Test", .url = "index.html", .visible = true});
        builder.args = {"test_pane"};
        builder.non_unique = true;
        builder.page_load = [this](shell::App&, const std::string& label, const std::string&, bool finished) {
            if (label == "main" && finished) main_loaded = true;
        };
        builder.command_handler = [this](shell::Invocation&& call) {
            std::lock_guard lock(m);
            page_calls.push_back(call.webview_label + " " + call.name);
            return false;
        };
        services = std::make_shared<commands::Services>();
        services->data_dir = data_dir;
        services->run_input_watch = [this](const shell::AppHandle&) { ++watch_starts; };
    }
    ~PaneFixture() {
        std::error_code ec;
        std::filesystem::remove_all(data_dir, ec);
    }

    // Runs the loop on this thread and `scenario` on a worker once the main page can listen.
    void run(std::function<void()> scenario) {
        if (!std::getenv("DISPLAY")) {
            skipped = true;
            return;
        }
        auto built = shell::build(std::move(builder));
        ASSERT_TRUE(built) << built.error().long_form();
        app = std::move(*built);
        services->app = app.get();
        dispatcher = std::make_unique<commands::Dispatcher>(
            [](std::function<void()> task) { runtime::spawn(std::move(task)); }, services);
        pane::register_pane_commands(*dispatcher);
        std::thread worker;
        app->run([&](shell::App&, shell::RunEvent event) {
            if (event != shell::RunEvent::ready) return;
            worker = std::thread([&] {
                if (listen_on_main()) scenario();
                else ADD_FAILURE() << "the main page never started";
                pane::close_pane_browser(env());
                app->exit(0);
            });
        });
        if (worker.joinable()) worker.join();
    }

    pane::PaneEnv env() const { return pane::pane_env(*services); }

    // A command through the dispatcher as the page sends it: {"ok": true, "value": v} or
    // {"ok": false, "error": text}.
    json command(const std::string& name, json args = json::object()) {
        return dispatch_command(*dispatcher, name, std::move(args));
    }

    json open(const std::string& url, double x = 10, double y = 20, double width = 640, double height = 400) {
        return command("pane_browser_open", {{"url", url}, {"x", x}, {"y", y}, {"width", width}, {"height", height}});
    }

    // Runs `body` as an async function in the main page.
    json main_js(const std::string& body) {
        auto promise = std::make_shared<std::promise<Result<json>>>();
        auto future = promise->get_future();
        app->call_async_script("main", body, [promise](Result<json> r) { promise->set_value(std::move(r)); });
        if (future.wait_for(k_page_wait) != std::future_status::ready) return json("timeout");
        auto r = future.get();
        if (!r) return json{{"script error", r.error().message()}};
        return *r;
    }

    // A script in the pane's page world (the page's own globals and functions).
    json page_js(const std::string& script) {
        auto outcome = pane::evaluate_with_timeout(*app, pane::k_pane_label, script, shell::ScriptWorld::page, false, 20);
        if (!outcome) return json{{"late", outcome.error().message()}};
        if (outcome->kind != shell::ScriptOutcome::Kind::value) return json{{"thrown", outcome->error}};
        return outcome->value;
    }

    // Waits until the pane's page world answers `script` with `want`.
    bool page_says(const std::string& script, const json& want) {
        return eventually([&] { return page_js(script) == want; });
    }

    // The events the main page has heard, as [name, payload] pairs.
    json events() { return main_js("return window.__pane_seen;"); }
    int count_events(const std::string& name) {
        int n = 0;
        for (const auto& e : events())
            if (e.is_array() && e[0] == name) ++n;
        return n;
    }

    std::vector<std::string> calls() {
        std::lock_guard lock(m);
        return page_calls;
    }

    shell::Builder builder;
    std::unique_ptr<shell::App> app;
    std::shared_ptr<commands::Services> services;
    std::unique_ptr<commands::Dispatcher> dispatcher;
    std::filesystem::path data_dir;
    std::atomic<int> watch_starts{0};
    std::atomic<bool> main_loaded{false};
    bool skipped = false;

private:
    bool listen_on_main() {
        if (!eventually([&] { return main_loaded.load(); })) return false;
        json answer = main_js("for (let i = 0; !window.__brind && i < 1200; i++) await new Promise((r) => setTimeout(r, 50));"
                       "if (!window.__brind) return false; window.__pane_seen = [];"
                       "for (const n of ['pane-browser-nav', 'pane-browser-takeover', 'pane-browser-driving'])"
                       "  window.__brind.listen(n, (e) => window.__pane_seen.push([e.event, e.payload]));"
                       "return true;");
        if (answer != true) ADD_FAILURE() << answer.dump();
        return answer == true;
    }

    std::mutex m;  // guards page_calls
    std::vector<std::string> page_calls;
};

#define SKIP_WITHOUT_DISPLAY(f) \
    if ((f).skipped) GTEST_SKIP() << "no display (run under xvfb-run)"

// An HTML page answered at `path`.
inline void serve_page(LocalHttpServer& server, const std::string& path, std::string html) {
    server.server.Get(path, [html](const httplib::Request&, httplib::Response& res) {
        res.set_content(html, "text/html; charset=utf-8");
    });
}

}  // namespace brind::testing
