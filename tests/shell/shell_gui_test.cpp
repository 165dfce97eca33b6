// The real shell with the real embedded page in real web views under Xvfb. The main thread
// runs the event loop; each scenario runs on a worker thread and talks to the page and the
// shell the way the back end does.
#include "shell/shell.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace brind;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto k_wait = 60s;

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = k_wait) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct Seen {
    std::string name;
    std::string label;
    json args;
};

class Harness {
public:
    Harness() {
        builder.config.identifier = "com.tessevarn.brindlemarsh.guitest";
        builder.config.product_name = "Brindlemarsh";
        builder.config.version = "1.2.3";
        builder.config.csp = shell::default_csp();
        builder.config.windows.push_back({.label = "main", .title = "Brindlemarsh Test", .url = "index.html"});
        builder.args = {"test_shell"};
        builder.non_unique = true;
        builder.page_load = [this](shell::App&, const std::string& label, const std::string& uri, bool finished) {
            std::lock_guard lock(m);
            loads.push_back(label + (finished ? " finished " : " started ") + uri);
        };
        builder.command_handler = [this](shell::Invocation&& call) { return handle(std::move(call)); };
    }

    // Builds the shell, runs its loop on this (main) thread and `scenario` on a worker;
    // the loop is ended after the scenario unless it ended by itself.
    int run(std::function<void()> scenario) {
        if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
            skipped = true;
            return -1;
        }
        auto built = shell::build(std::move(builder));
        EXPECT_TRUE(built) << built.error().long_form();
        if (!built) return -1;
        app = std::move(*built);
        std::thread worker;
        int status = app->run([&](shell::App&, shell::RunEvent event) {
            {
                std::lock_guard lock(m);
                events.push_back(event);
            }
            if (event == shell::RunEvent::ready)
                worker = std::thread([&] {
                    scenario();
                    app->exit(0);
                });
        });
        if (worker.joinable()) worker.join();
        return status;
    }

    bool page_loaded(const std::string& label) {
        return wait_until([&] {
            std::lock_guard lock(m);
            for (const auto& l : loads)
                if (l.starts_with(label + " finished ")) return true;
            return false;
        });
    }

    // Runs `body` as an async function in a page and waits for its JSON result.
    json js(const std::string& label, const std::string& body) {
        auto promise = std::make_shared<std::promise<Result<json>>>();
        auto future = promise->get_future();
        app->call_async_script(label, body, [promise](Result<json> r) { promise->set_value(std::move(r)); });
        if (future.wait_for(k_wait) != std::future_status::ready) return json("timeout");
        auto r = future.get();
        if (!r) return json{{"script error", r.error().message()}};
        return *r;
    }

    // invoke() through the page's bridge: {"ok": true, "value": v} or {"ok": false, "error": e, "type": t}.
    json invoke(const std::string& label, const std::string& name, const std::string& args_js = "{}") {
        return js(label, "try { const v = await window.__brind.invoke(" + json(name).dump() + ", " + args_js +
                             "); return {ok: true, value: v === undefined ? null : v}; }"
                             " catch (e) { return {ok: false, error: e, type: typeof e}; }");
    }

    std::vector<Seen> seen_calls() {
        std::lock_guard lock(m);
        return seen;
    }

    shell::Builder builder;
    std::unique_ptr<shell::App> app;
    std::mutex m;  // guards loads, events, seen, settings
    std::vector<std::string> loads;
    std::vector<shell::RunEvent> events;
    std::vector<Seen> seen;
    json settings;  // what get_settings answers; null: it fails
    bool skipped = false;

private:
    bool handle(shell::Invocation&& call) {
        json args = std::holds_alternative<json>(call.payload) ? std::get<json>(call.payload) : json();
        {
            std::lock_guard lock(m);
            seen.push_back({call.name, call.webview_label, args});
        }
        if (call.name == "echo") return call.reply.ok(args), true;
        if (call.name == "fail") return call.reply.error(args.value("text", "")), true;
        if (call.name == "later") {
            std::thread([reply = call.reply]() mutable { reply.ok("late"); }).detach();
            return true;
        }
        if (call.name == "drop") return true;  // the reply is dropped unsettled
        if (call.name == "bytes") {
            auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.payload);
            call.reply.ok(bytes ? json(*bytes) : json("not bytes"));
            return true;
        }
        if (call.name == "tray_available") return call.reply.ok(true), true;  // closing may hide the window
        // The page's window commands, answered as the back end's rows answer them.
        if (call.name == "plugin:window|show") return app->window_show(call.webview_label), call.reply.ok(nullptr), true;
        if (call.name == "plugin:window|set_focus")
            return app->window_focus(call.webview_label), call.reply.ok(nullptr), true;
        if (call.name == "plugin:window|hide") return app->window_hide(call.webview_label), call.reply.ok(nullptr), true;
        if (call.name == "plugin:window|close") {
            call.reply.ok(nullptr);
            shell::run_on_main([a = app.get(), label = call.webview_label] { a->window_close(label); });
            return true;
        }
        if (call.name == "get_settings") {
            std::lock_guard lock(m);
            if (settings.is_null()) call.reply.error("no settings yet");
            else call.reply.ok(settings);
            return true;
        }
        return false;
    }
};

#define SKIP_WITHOUT_DISPLAY(h) \
    if ((h).skipped) GTEST_SKIP() << "no display (run under xvfb-run)"

// Sends the window manager's close request to a toplevel, as the title bar's close button does.
void request_close(const std::string& title) {
    shell::run_on_main_and_wait(
        [&] {
            GList* list = gtk_window_list_toplevels();
            for (GList* l = list; l; l = l->next) {
                const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
                if (t && title == t) gtk_window_close(GTK_WINDOW(l->data));
            }
            g_list_free(list);
        },
        k_wait);
}

}  // namespace

TEST(ShellGui, PageCommandsReachTheHandlerAndAnswersReachThePageExactly) {
    Harness h;
    int status = h.run([&] {
        ASSERT_TRUE(h.page_loaded("main"));
        // The page's start-up asked whether it started in the tray and, on "not found",
        // showed the window itself through the window commands.
        EXPECT_TRUE(wait_until([&] { return h.app->window_visible("main") == true; }));

        const std::string tricky = "Nope: \"quoted\" \\ back — ünïcode\nsecond line";
        struct Case {
            std::string name, args;
            json expected;
        };
        const Case cases[] = {
            {"echo", R"({a: 1, s: "ünï", list: [true, null]})",
             {{"ok", true}, {"value", {{"a", 1}, {"s", "ünï"}, {"list", {true, nullptr}}}}}},
            {"echo", "undefined", {{"ok", true}, {"value", json::object()}}},
            {"fail", "{text: " + json(tricky).dump() + "}", {{"ok", false}, {"error", tricky}, {"type", "string"}}},
            {"nope", "{}", {{"ok", false}, {"error", "Command nope not found"}, {"type", "string"}}},
            {"later", "{}", {{"ok", true}, {"value", "late"}}},
            {"drop", "{}", {{"ok", false}, {"error", "Command drop ended without an answer"}, {"type", "string"}}},
            {"bytes", "new Uint8Array([0, 1, 255])", {{"ok", true}, {"value", {0, 1, 255}}}},
        };
        for (const auto& c : cases) EXPECT_EQ(h.invoke("main", c.name, c.args), c.expected) << c.name;

        // Arguments that cannot become JSON, and a message that is not one, are refused.
        json big = h.invoke("main", "echo", "{n: 1n}");
        EXPECT_EQ(big["ok"], false);
        EXPECT_TRUE(big["error"].get<std::string>().starts_with("invalid args for command echo: ")) << big;
        json raw = h.js("main", "return JSON.parse(await window.webkit.messageHandlers.brind.postMessage('not json'));");
        EXPECT_EQ(raw["ok"], false);
        EXPECT_TRUE(raw["error"].get<std::string>().starts_with("invalid command message")) << raw;

        for (const auto& s : h.seen_calls()) EXPECT_EQ(s.label, "main") << s.name;
        auto names = h.seen_calls();
        EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const Seen& s) { return s.name == "started_in_tray"; }));
        EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const Seen& s) { return s.name == "plugin:window|show"; }))
            << "the page's window commands reach the back end like every other command";
    });
    SKIP_WITHOUT_DISPLAY(h);
    EXPECT_EQ(status, 0);
    std::lock_guard lock(h.m);
    ASSERT_GE(h.loads.size(), 2u);
    EXPECT_EQ(h.loads[0], "main started brind://app/index.html");
    EXPECT_EQ(h.loads[1], "main finished brind://app/index.html");
    EXPECT_EQ(h.events, (std::vector{shell::RunEvent::ready, shell::RunEvent::exit_requested, shell::RunEvent::exit}));
}

TEST(ShellGui, EmittedEventsReachListenersInOrder) {
    Harness h;
    h.run([&] {
        ASSERT_TRUE(h.page_loaded("main"));
        h.js("main", R"(
            window.__got = [];
            window.__off = window.__brind.listen('tick', (e) => window.__got.push([e.event, e.payload]));
            window.__markers = 0;
            window.__brind.listen('marker', () => { window.__markers += 1; });
            return null;)");
        constexpr int k_count = 200;
        std::thread a([&] {
            for (int i = 0; i < k_count; ++i) h.app->emit("tick", json{{"n", i}, {"text", "ü\u2028\"x"}});
        });
        a.join();
        h.app->emit("unheard", json::array());
        bool all = wait_until([&] { return h.js("main", "return window.__got.length;") == k_count; }, 5s);
        ASSERT_TRUE(all) << h.js("main", "return [window.__got.length, typeof window.__brind.__emit, window.__got.slice(0,2)];");
        json got = h.js("main", "return window.__got;");
        for (int i = 0; i < k_count; ++i)
            EXPECT_EQ(got[i], (json{"tick", {{"n", i}, {"text", "ü\u2028\"x"}}})) << i;

        // After unlisten the handler hears nothing more; the marker shows delivery went on.
        h.js("main", "window.__off(); return null;");
        h.app->emit("tick", json{{"n", -1}});
        h.app->emit("marker", nullptr);
        ASSERT_TRUE(wait_until([&] { return h.js("main", "return window.__markers;") == 1; }));
        EXPECT_EQ(h.js("main", "return window.__got.length;"), k_count);
    });
    SKIP_WITHOUT_DISPLAY(h);
}

TEST(ShellGui, OnlyTheMainPageOnItsOwnOriginMayRunCommands) {
    Harness h;
    h.builder.config.windows.push_back({.label = "other", .title = "Other", .url = "index.html"});
    // A window whose label may invoke, showing a page of another origin.
    h.builder.config.windows.push_back(
        {.label = "cu-overlay", .title = "Overlay", .url = "data:text/html,<p>elsewhere</p>"});
    h.run([&] {
        ASSERT_TRUE(h.page_loaded("main"));
        ASSERT_TRUE(h.page_loaded("other"));
        ASSERT_TRUE(h.page_loaded("cu-overlay"));
        EXPECT_EQ(h.invoke("other", "echo"),
                  (json{{"ok", false}, {"error", "this page may not run commands"}, {"type", "string"}}));
        EXPECT_EQ(h.js("other", "return typeof (window.webkit && window.webkit.messageHandlers.brind);"), "undefined");
        EXPECT_EQ(h.js("cu-overlay",
                       "return JSON.parse(await window.webkit.messageHandlers.brind.postMessage("
                       "JSON.stringify({cmd: 'echo', args: {}})));"),
                  (json{{"ok", false}, {"error", "this page may not run commands"}}));
        EXPECT_EQ(h.invoke("main", "echo", "{x: 1}"), (json{{"ok", true}, {"value", {{"x", 1}}}}));
    });
    SKIP_WITHOUT_DISPLAY(h);
    for (const auto& s : h.seen_calls()) EXPECT_EQ(s.label, "main") << s.name;
}

TEST(ShellGui, ServesTheEmbeddedPageUnderItsPolicy) {
    Harness h;
    h.run([&] {
        ASSERT_TRUE(h.page_loaded("main"));
        EXPECT_EQ(h.js("main", "return document.title;"), "Brindlemarsh");
        json page = h.js("main", R"(
            const out = {};
            for (const p of ['bridge.js', 'style.css', 'missing.txt']) {
                const r = await fetch(p);
                out[p] = [r.status, r.headers.get('content-type'), r.headers.get('content-security-policy')];
            }
            return out;)");
        const std::string csp = shell::default_csp();
        EXPECT_EQ(page["bridge.js"], (json{200, "text/javascript", csp}));
        EXPECT_EQ(page["style.css"], (json{200, "text/css", csp}));
        EXPECT_EQ(page["missing.txt"][0], 404);
        EXPECT_EQ(page["missing.txt"][2], csp);
        // The policy is in force: no string evaluation.
        EXPECT_EQ(h.js("main", "try { eval('1'); return 'ran'; } catch (e) { return e.name; }"), "EvalError");
    });
    SKIP_WITHOUT_DISPLAY(h);
}

TEST(ShellGui, RunOnMainAndWait) {
    Harness h;
    bool inline_ran = false, inline_answer = false, setup_on_main = false;
    h.builder.setup = [&](shell::App&) -> Result<void> {
        setup_on_main = shell::is_main_thread();
        inline_answer = shell::run_on_main_and_wait([&] { inline_ran = true; }, 0ms);
        // Inline: it has run by the time the call returns.
        EXPECT_TRUE(inline_ran);
        return {};
    };
    h.run([&] {
        EXPECT_FALSE(shell::is_main_thread());
        bool ran_on_main = false;
        EXPECT_TRUE(shell::run_on_main_and_wait([&] { ran_on_main = shell::is_main_thread(); }, k_wait));
        EXPECT_TRUE(ran_on_main);

        // With the main thread held up past the deadline the call gives up, and the task
        // never runs later (it may refer to locals that are gone by then).
        std::mutex mm;
        std::condition_variable cv;
        bool release = false;
        shell::run_on_main([&] {
            std::unique_lock lock(mm);
            cv.wait(lock, [&] { return release; });
        });
        auto late = std::make_shared<std::atomic<bool>>(false);
        EXPECT_FALSE(shell::run_on_main_and_wait([late] { *late = true; }, 50ms));
        {
            std::lock_guard lock(mm);
            release = true;
        }
        cv.notify_all();
        EXPECT_TRUE(shell::run_on_main_and_wait([] {}, k_wait));
        EXPECT_FALSE(*late);
    });
    SKIP_WITHOUT_DISPLAY(h);
    EXPECT_TRUE(setup_on_main);
    EXPECT_TRUE(inline_answer);
}

TEST(ShellGui, ClosingMainAsksThePageToHideOrClose) {
    Harness h;
    h.settings = json{{"keepRunningInTray", true}};
    int status = h.run([&] {
        ASSERT_TRUE(h.page_loaded("main"));
        ASSERT_TRUE(wait_until([&] { return h.app->window_visible("main") == true; }));
        request_close("Brindlemarsh Test");
        EXPECT_TRUE(wait_until([&] { return h.app->window_visible("main") == false; })) << "kept in the tray";
        EXPECT_TRUE(h.app->window_exists("main"));

        // Without settings to read the page still keeps the program in the tray.
        {
            std::lock_guard lock(h.m);
            h.settings = nullptr;
        }
        h.app->window_show("main");
        request_close("Brindlemarsh Test");
        EXPECT_TRUE(wait_until([&] { return h.app->window_visible("main") == false; }));

        {
            std::lock_guard lock(h.m);
            h.settings = json{{"keepRunningInTray", false}};
        }
        h.app->window_show("main");
        request_close("Brindlemarsh Test");
        // The last window is gone: the loop ends on its own.
        EXPECT_TRUE(wait_until([&] { return !h.app->window_exists("main"); }));
    });
    SKIP_WITHOUT_DISPLAY(h);
    EXPECT_EQ(status, 0);
    std::lock_guard lock(h.m);
    EXPECT_EQ(h.events.back(), shell::RunEvent::exit);
}

TEST(ShellGui, SetupFailureEndsTheRunBeforeAnyPageLoads) {
    Harness h;
    h.builder.setup = [](shell::App& app) -> Result<void> {
        EXPECT_TRUE(app.window_exists("main")) << "window main exists before setup";
        return fail("no settings folder");
    };
    int status = h.run([] {});
    SKIP_WITHOUT_DISPLAY(h);
    EXPECT_EQ(status, 1);
    std::lock_guard lock(h.m);
    EXPECT_TRUE(h.loads.empty());
    EXPECT_EQ(std::count(h.events.begin(), h.events.end(), shell::RunEvent::ready), 0);
}

TEST(ShellGui, TerminationSignalEndsTheLoopThroughTheExitPath) {
    Harness h;
    std::atomic<bool> signalled = false;
    int status = h.run([&] {
        ASSERT_TRUE(h.page_loaded("main"));
        signalled = true;
        kill(getpid(), SIGTERM);
        // The loop ends by itself; the harness's exit(0) afterwards is a no-op.
        wait_until([&] {
            std::lock_guard lock(h.m);
            return !h.events.empty() && h.events.back() == shell::RunEvent::exit;
        });
    });
    SKIP_WITHOUT_DISPLAY(h);
    EXPECT_TRUE(signalled);
    EXPECT_EQ(status, 0);
    std::lock_guard lock(h.m);
    EXPECT_EQ(h.events.back(), shell::RunEvent::exit);
}

TEST(ShellGui, SecondCopyHandsItsArgumentsToTheRunningOne) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (run under dbus-run-session)";
    Harness h;
    const std::string id = "com.tessevarn.brindlemarsh.t" + std::to_string(getpid());
    h.builder.config.identifier = id;
    h.builder.non_unique = false;
    std::vector<std::string> got_args;
    std::string got_cwd;
    std::atomic<bool> got = false;
    h.builder.on_second_instance = [&](shell::App&, std::vector<std::string> args, std::string cwd) {
        EXPECT_TRUE(shell::is_main_thread());
        got_args = std::move(args);
        got_cwd = std::move(cwd);
        got = true;
    };
    fs::path cwd = fs::temp_directory_path() / ("brind-second-" + std::to_string(getpid()));
    fs::create_directories(cwd);
    h.run([&] {
        ASSERT_TRUE(h.page_loaded("main"));
        std::string ident = "--identifier=" + id;
        const char* argv[] = {BRIND_SHELL_TEST_APP, ident.c_str(), "--hello", "wörld", nullptr};
        gchar** env = g_environ_setenv(g_get_environ(), "ASAN_OPTIONS", "detect_leaks=0", TRUE);
        int wait_status = -1;
        GError* error = nullptr;
        ASSERT_TRUE(g_spawn_sync(cwd.c_str(), const_cast<gchar**>(argv), env, G_SPAWN_DEFAULT, nullptr, nullptr,
                                 nullptr, nullptr, &wait_status, &error))
            << (error ? error->message : "");
        g_strfreev(env);
        EXPECT_TRUE(g_spawn_check_wait_status(wait_status, nullptr)) << "the second copy ends with status 0";
        EXPECT_TRUE(wait_until([&] { return got.load(); }));
    });
    SKIP_WITHOUT_DISPLAY(h);
    ASSERT_TRUE(got);
    EXPECT_EQ(got_args, (std::vector<std::string>{BRIND_SHELL_TEST_APP, "--identifier=" + id, "--hello", "wörld"}));
    EXPECT_EQ(got_cwd, cwd.string());
    fs::remove_all(cwd);
}
