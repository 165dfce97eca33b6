// The real shell with the real embedded page in real web views under Xvfb. The main thread
// runs the event loop; each scenario runs on a worker thread and talks to the page and the
// shell the way the back end does.
#include "commands/dispatcher.hpp"
#include "settings/settings_commands.hpp"
#include "shell/file_scope.hpp"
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
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
namespace brind {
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
    // A page's modules may still be starting when its load has finished: this script waits for
    // the page's bridge (up to 60 s) before what follows it uses the bridge.
    static constexpr std::string_view k_await_bridge =
        "for (let i = 0; !window.__brind && i < 1200; i++) await new Promise((r) => setTimeout(r, 50)); ";

    bool bridge_ready(const std::string& label) {
        return js(label, std::string(k_await_bridge) + "return !!window.__brind;") == true;
    }

    // Waits for the bridge first: a missing bridge would throw a TypeError, not the channel's answer.
    json invoke(const std::string& label, const std::string& name, const std::string& args_js = "{}") {
        return js(label, std::string(k_await_bridge) + "try { const v = await window.__brind.invoke(" + json(name).dump() + ", " + args_js +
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
    // Commands of the program's own table that the page may run here, served by its real
    // dispatcher with the services it is given.
    std::shared_ptr<commands::Services> services;
    std::unique_ptr<commands::Dispatcher> dispatcher;
    std::vector<std::string> dispatched;

private:
    bool handle(shell::Invocation&& call) {
        if (dispatcher && std::find(dispatched.begin(), dispatched.end(), call.name) != dispatched.end())
            return dispatcher->dispatch_invoke(std::move(call));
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
        ASSERT_TRUE(h.bridge_ready("main"));
        h.js("main", R"(
            window.__got = [];
            window.__off = window.__brind.listen('tick', (e) => window.__got.push([e.event, e.payload]));
            window.__brind.listen('tick', (e) => { if (e.payload.n % 7 === 3) throw new Error('listener fails'); });
            window.__markers = 0;
            window.__brind.listen('marker', () => { window.__markers += 1; });
            return null;)");
        // Events are delivered in batches, cut by size: a few large ones make sure the
        // order holds across the cuts, and a failing listener drops nothing after it.
        constexpr int k_count = 200;
        auto text_of = [](int i) { return i % 40 == 5 ? std::string(300'000, 'a' + i % 26) : std::string("ü\u2028\"x"); };
        std::thread a([&] {
            for (int i = 0; i < k_count; ++i) h.app->emit("tick", json{{"n", i}, {"text", text_of(i)}});
        });
        a.join();
        h.app->emit("unheard", json::array());
        bool all = wait_until([&] { return h.js("main", "return window.__got.length;") == k_count; });
        ASSERT_TRUE(all) << h.js("main", "return [window.__got.length, typeof window.__brind.__emit, window.__got.slice(0,2)];");
        json got = h.js("main", "return window.__got;");
        for (int i = 0; i < k_count; ++i)
            EXPECT_EQ(got[i], (json{"tick", {{"n", i}, {"text", text_of(i)}}})) << i;

        // After unlisten the handler hears nothing more; the marker shows delivery went on.
        h.js("main", "window.__off(); return null;");
        h.app->emit("tick", json{{"n", -1}});
        h.app->emit("marker", nullptr);
        ASSERT_TRUE(wait_until([&] { return h.js("main", "return window.__markers;") == 1; }));
        EXPECT_EQ(h.js("main", "return window.__got.length;"), k_count);
    });
    SKIP_WITHOUT_DISPLAY(h);
}

// While the page still runs one batch, what is emitted meanwhile waits and goes as one batch
// when it ends, instead of a script per drain that the web process would queue. A reload with
// a batch still running leaves no batch waited for: events after it are delivered.
TEST(ShellGui, EventsEmittedWhileThePageReadsABatchGoAsOneBatch) {
    Harness h;
    h.run([&] {
        ASSERT_TRUE(h.page_loaded("main"));
        ASSERT_TRUE(h.bridge_ready("main"));
        constexpr const char* k_listen = R"(
            window.__got = []; window.__batches = 0; let open = false;
            window.__brind.listen('busy', (e) => {
                // A batch is one script: its microtasks run after its last event.
                if (!open) { open = true; window.__batches += 1; queueMicrotask(() => { open = false; }); }
                window.__got.push(e.payload);
                if (e.payload === 0) { const end = performance.now() + 600; while (performance.now() < end) {} }
            });
            return null;)";
        h.js("main", k_listen);
        constexpr int k_count = 10;
        h.app->emit("busy", json(0));
        for (int i = 1; i < k_count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // each one drained alone
            h.app->emit("busy", json(i));
        }
        ASSERT_TRUE(wait_until([&] { return h.js("main", "return window.__got.length;") == k_count; }));
        json expected = json::array();
        for (int i = 0; i < k_count; ++i) expected.push_back(i);
        EXPECT_EQ(h.js("main", "return window.__got;"), expected);
        EXPECT_LE(h.js("main", "return window.__batches;").get<int>(), 2);

        const auto finished_loads = [&] {
            std::lock_guard lock(h.m);
            return std::count_if(h.loads.begin(), h.loads.end(), [](const std::string& l) { return l.starts_with("main finished "); });
        };
        const auto loads_before = finished_loads();
        h.app->emit("busy", json(0));
        ASSERT_TRUE(h.app->window_reload("main"));
        ASSERT_TRUE(wait_until([&] { return finished_loads() > loads_before; }));
        ASSERT_TRUE(h.bridge_ready("main"));
        h.js("main", k_listen);
        h.app->emit("busy", json(1));
        EXPECT_TRUE(wait_until([&] { return h.js("main", "return window.__got;") == json::array({1}); }))
            << h.js("main", "return window.__got;");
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
            for (const p of ['shared/bridge.js', 'shared/style.css', 'missing.txt']) {
                const r = await fetch(p);
                out[p] = [r.status, r.headers.get('content-type'), r.headers.get('content-security-policy')];
            }
            return out;)");
        const std::string csp = shell::default_csp();
        EXPECT_EQ(page["shared/bridge.js"], (json{200, "text/javascript", csp}));
        EXPECT_EQ(page["shared/style.css"], (json{200, "text/css", csp}));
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

TEST(ShellGui, PageLoadStartsBesideSetupButNothingIsServedUntilSetupReturns) {
    Harness h;
    std::string uri_during_setup;
    bool served_during_setup = true;
    h.builder.setup = [&](shell::App& app) -> Result<void> {
        uri_during_setup = app.webview_uri("main").value_or("");
        // Long enough for the web process to start and ask for the page, were it answered.
        std::this_thread::sleep_for(1s);
        std::lock_guard lock(h.m);
        served_during_setup = !h.loads.empty() || !h.seen.empty();
        return {};
    };
    h.run([&] {
        ASSERT_TRUE(h.page_loaded("main"));
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard lock(h.m);
            return !h.seen.empty();
        })) << "the page's start-up commands are served once setup has returned";
    });
    SKIP_WITHOUT_DISPLAY(h);
    EXPECT_EQ(uri_during_setup, "brind://app/index.html");
    EXPECT_FALSE(served_during_setup);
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
        const std::string app = BRIND_SHELL_TEST_APP;
        const char* argv[] = {app.c_str(), ident.c_str(), "--hello", "wörld", nullptr};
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

// The page loads local files only through the file scope: a file is refused until it is
// allowed, then served whole or by byte range; a link named like a picture that points at a
// key file never enters, and a file put at an allowed path later is not served.
TEST(ShellGui, FileScopeServesOnlyAllowedFilesWithRanges) {
    char tmpl[] = "/tmp/brind-scope-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    auto write = [](const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; };
    std::string clip;
    for (int i = 0; i < 1000; ++i) clip += static_cast<char>(i % 251);
    write(dir / "clip.mp4", clip);
    write(dir / "id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----");
    fs::create_symlink(dir / "id_ed25519", dir / "x.png");
    // A whole 1x1 picture, so that an image element shows the policy lets it load.
    static constexpr unsigned char k_png[] = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00,
        0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF,
        0x89, 0x99, 0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
    write(dir / "dot.png", std::string(reinterpret_cast<const char*>(k_png), sizeof k_png));

    Harness h;
    h.services = std::make_shared<commands::Services>();
    h.services->file_scope = h.builder.file_scope = std::make_shared<shell::FileScope>();
    h.dispatcher = std::make_unique<commands::Dispatcher>([](std::function<void()> t) { std::thread(t).detach(); },
                                                          h.services);
    settings::register_settings_commands(*h.dispatcher);
    h.dispatched = {"allow_media"};
    h.run([&] {
        ASSERT_TRUE(h.page_loaded("main"));
        h.js("main", R"(
            window.__get = async (uri, range) => {
                try {
                    const r = await fetch(uri, range ? {headers: {Range: range}} : {});
                    const body = new Uint8Array(await r.arrayBuffer());
                    return {status: r.status, range: r.headers.get('content-range'),
                            type: r.headers.get('content-type'), size: body.length,
                            head: Array.from(body.slice(0, 4))};
                } catch (e) { return {status: 'failed'}; }
            };
            return null;)");
        auto get = [&](const fs::path& p, const std::string& range = "") {
            return h.js("main", "return await window.__get(" + json(shell::media_uri(p)).dump() + ", " +
                                    json(range).dump() + ");");
        };
        auto allow = [&](const fs::path& p) { return h.invoke("main", "allow_media", json{{"path", p.string()}}.dump()); };
        auto refused = [](const json& r) { return r["status"] == 403 || r["status"] == "failed"; };
        auto bytes_at = [&](int i) { return json{i % 251, (i + 1) % 251, (i + 2) % 251, (i + 3) % 251}; };

        EXPECT_TRUE(refused(get(dir / "clip.mp4"))) << get(dir / "clip.mp4");
        EXPECT_EQ(allow(dir / "clip.mp4"), (json{{"ok", true}, {"value", nullptr}}));
        json whole = get(dir / "clip.mp4");
        EXPECT_EQ(whole["status"], 200) << whole;
        EXPECT_EQ(whole["type"], "video/mp4");
        EXPECT_EQ(whole["size"], 1000);
        struct Case {
            std::string range;
            std::string content_range;
            int first, size;
        };
        const Case cases[] = {
            {"bytes=10-19", "bytes 10-19/1000", 10, 10},
            {"bytes=990-", "bytes 990-999/1000", 990, 10},
            {"bytes=-4", "bytes 996-999/1000", 996, 4},
        };
        for (const auto& c : cases) {
            json part = get(dir / "clip.mp4", c.range);
            EXPECT_EQ(part["status"], 206) << c.range << part;
            EXPECT_EQ(part["range"], c.content_range) << c.range;
            EXPECT_EQ(part["size"], c.size) << c.range;
            EXPECT_EQ(part["head"], bytes_at(c.first)) << c.range;
        }
        EXPECT_EQ(get(dir / "clip.mp4", "bytes=5000-")["status"], 416);

        // The link's own name looks like a picture; what it points at is not one.
        EXPECT_EQ(allow(dir / "x.png"),
                  (json{{"ok", false}, {"error", "that is not a media file"}, {"type", "string"}}));
        EXPECT_TRUE(refused(get(dir / "x.png")));
        EXPECT_TRUE(refused(get(dir / "id_ed25519")));

        EXPECT_EQ(allow(dir / "dot.png")["ok"], true);
        EXPECT_EQ(h.js("main", "const img = new Image(); img.src = " + json(shell::media_uri(dir / "dot.png")).dump() +
                                   "; try { await img.decode(); return img.naturalWidth; } catch (e) { return 'blocked'; }"),
                  1);
        // Another file renamed over the allowed one, and a link put in its place.
        write(dir / "other.png", "not the allowed file");
        fs::rename(dir / "other.png", dir / "dot.png");
        EXPECT_TRUE(refused(get(dir / "dot.png"))) << get(dir / "dot.png");
        fs::remove(dir / "dot.png");
        fs::create_symlink(dir / "id_ed25519", dir / "dot.png");
        EXPECT_TRUE(refused(get(dir / "dot.png")));
        // The clip itself is still served.
        EXPECT_EQ(get(dir / "clip.mp4", "bytes=0-3")["head"], bytes_at(0));
    });
    SKIP_WITHOUT_DISPLAY(h);
    fs::remove_all(dir);
}

}  // namespace brind
