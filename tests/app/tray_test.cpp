// The tray menu and bringing window "main" forward: the rules against a scripted shell, and
// the real tray on a session bus with a status-notifier watcher, read and clicked through
// the menu's own D-Bus interface the way a desktop panel does, and the program started in
// the tray with and without a panel.
#include "app/host_commands.hpp"
#include "app/main_window.hpp"
#include "app/process_values.hpp"
#include "app/tray_menu.hpp"
#include "commands/dispatcher.hpp"
#include "fake_app.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

#include "fixtures/read_until.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/tray_watcher.hpp"
#include "fixtures/eventually.hpp"
#include "app/visible_windows.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace brind::app {
using namespace std::chrono_literals;
using fakes::FakeApp;
using Calls = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// --- the rules ----------------------------------------------------------------------------

TEST(MainWindow, TitleBandMustOverlapSomeMonitor) {
    const std::vector<shell::Monitor> one{{0, 0, 1920, 1080}};
    const std::vector<shell::Monitor> two{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    struct Case {
        shell::WindowBounds w;
        const std::vector<shell::Monitor>* monitors;
        bool reachable;
    };
    const Case cases[] = {
        {{100, 100, 800, 600}, &one, true},
        {{100, 1080, 800, 600}, &one, false},   // entirely below
        {{1920, 100, 800, 600}, &one, false},   // left edge at the monitor's right edge
        {{1919, 100, 800, 600}, &one, true},    // one pixel on it
        {{100, 1079, 800, 600}, &one, true},
        {{100, -39, 800, 600}, &one, true},     // band reaches one pixel down onto it
        {{100, -40, 800, 600}, &one, false},
        {{-800, 100, 800, 600}, &one, false},   // right edge at the monitor's left edge
        {{1920, 100, 800, 600}, &two, true},    // on the second monitor
        {{2147483000, 0, 4000000000u, 600}, &one, false},  // no wrap-around
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::title_band_on_a_monitor(c.w, *c.monitors), c.reachable)
            << c.w.x << "," << c.w.y << " " << c.w.width << "x" << c.w.height;
}

TEST(MainWindow, ShowCentresOnlyAWindowOffEveryMonitorThenShowsRestoresFocuses) {
    FakeApp off;
    off.bounds = shell::WindowBounds{3000, 3000, 800, 600};
    off.monitor_list = {{0, 0, 1920, 1080}};
    app::show_main_window(off);
    EXPECT_EQ(off.calls(), (Calls{"center main", "show main", "unminimize main", "focus main"}));

    FakeApp on;
    on.bounds = shell::WindowBounds{10, 10, 800, 600};
    on.monitor_list = {{0, 0, 1920, 1080}};
    app::show_main_window(on);
    EXPECT_EQ(on.calls(), (Calls{"show main", "unminimize main", "focus main"}));

    FakeApp unknown;  // no position, no monitors: not centred, still shown
    app::show_main_window(unknown);
    EXPECT_EQ(unknown.calls(), (Calls{"show main", "unminimize main", "focus main"}));

    FakeApp none;
    none.has_main = false;
    app::show_main_window(none);
    EXPECT_TRUE(none.calls().empty());
}

TEST(TrayMenu, ItemsAndEventsByExactId) {
    FakeApp fake;
    EXPECT_TRUE(app::build_tray(fake));
    EXPECT_TRUE(fake.calls().empty()) << "no icon: no tray, and no error";

    fake.set_icon("brindlemarsh");
    ASSERT_TRUE(app::build_tray(fake));
    EXPECT_EQ(fake.tooltip, "BRINDLEMARSH - closing the window keeps it running here");
    ASSERT_EQ(fake.tray_items.size(), 2u);
    EXPECT_EQ(fake.tray_items[0].id, "open");
    EXPECT_EQ(fake.tray_items[0].label, "Open BRINDLEMARSH");
    EXPECT_EQ(fake.tray_items[1].id, "quit");
    EXPECT_EQ(fake.tray_items[1].label, "Quit BRINDLEMARSH");
    fake.tray_items[0].activate();
    fake.tray_items[1].activate();
    EXPECT_EQ(fake.calls(), (Calls{"create_tray", "show main", "unminimize main", "focus main", "exit 0"}));

    FakeApp events;
    app::on_tray_menu_event(events, "Open");
    app::on_tray_menu_event(events, "");
    using E = app::TrayIconEvent;
    app::on_tray_icon_event(events, {E::Kind::click, E::Button::right, E::State::up});
    app::on_tray_icon_event(events, {E::Kind::click, E::Button::left, E::State::down});
    app::on_tray_icon_event(events, {E::Kind::double_click, E::Button::left, E::State::up});
    app::on_tray_icon_event(events, {E::Kind::enter, E::Button::left, E::State::up});
    EXPECT_TRUE(events.calls().empty());
    app::on_tray_icon_event(events, {E::Kind::click, E::Button::left, E::State::up});
    EXPECT_EQ(events.calls(), (Calls{"show main", "unminimize main", "focus main"}));

    FakeApp failing;
    failing.set_icon("brindlemarsh");
    failing.tray_result = fail("no tray here");
    auto r = app::build_tray(failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no tray here");
}

TEST(TrayMenu, TrayIsAvailableOnlyWhenBuiltAndShownByAPanel) {
    auto ask = [&](shell::App* app) {
        commands::Dispatcher dispatcher([](std::function<void()> task) { task(); },
                                        std::make_shared<commands::Services>(commands::Services{.app = app}));
        app::register_app_handlers(dispatcher);
        shell::ReplyOutcome out{false, "unsettled"};
        shell::Invocation call;
        call.name = "tray_available";
        call.webview_label = "main";
        call.reply = shell::Reply([&](shell::ReplyOutcome o) { out = std::move(o); });
        EXPECT_TRUE(dispatcher.dispatch_invoke(std::move(call)));
        return out.ok ? out.value : nlohmann::ordered_json("error: " + out.value.dump());
    };
    struct Case {
        const char* what;
        const char* icon;
        Result<void> built;
        bool on_panel;
        bool available;
    };
    const Case cases[] = {
        {"no icon, so no tray", "", {}, true, false},
        {"the tray could not be made", "brindlemarsh", fail("no tray library"), true, false},
        {"made, but no panel shows it", "brindlemarsh", {}, false, false},
        {"made and shown", "brindlemarsh", {}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeApp fake;
        fake.set_icon(c.icon);
        fake.tray_result = c.built;
        fake.tray_on_panel = c.on_panel;
        (void)app::build_tray(fake);
        EXPECT_EQ(ask(&fake), c.available);
    }
    EXPECT_EQ(ask(nullptr), false) << "no shell, no tray";
}

// Runs the main loop's tasks until `count` of them ran (at most 10 s); tasks left over by
// earlier tests are run first by drain_main_tasks().
void drain_main_tasks() {
    while (g_main_context_iteration(nullptr, FALSE)) {}
}
bool run_main_tasks(int count) {
    auto end = std::chrono::steady_clock::now() + 30s;  // generous: the machine may be loaded
    while (count > 0 && std::chrono::steady_clock::now() < end) {
        if (g_main_context_iteration(nullptr, FALSE)) --count;
        else std::this_thread::sleep_for(1ms);
    }
    return count == 0;
}

// A manual clock whose sleeps wait until open() (a wait that ends when the test says so).
class GateClock : public runtime::ManualClock {
public:
    bool sleep_for(std::chrono::milliseconds d, const runtime::CancelFlag* cancel) const override {
        {
            std::unique_lock lock(m_);
            cv_.wait(lock, [&] { return open_; });
        }
        bool cancelled = ManualClock::sleep_for(d, cancel);
        woke_ = true;  // the clock's last use by the sleeper
        return cancelled;
    }
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    bool woke() const { return woke_.load(); }

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool open_ = false;
    mutable std::atomic<bool> woke_{false};
};

TEST(LateWindowCheck, ShowsOnlyAHiddenWindowAfterEightSecondsOnTheMainThread) {
    runtime::ManualClock clock;
    runtime::set_clock_for_tests(&clock);
    drain_main_tasks();
    struct Case {
        std::optional<bool> visible;
        std::optional<bool> minimized;
        Calls calls;
    };
    const Case cases[] = {
        {true, false, {}},
        {true, true, {}},  // minimised but visible: not restored
        {false, false, {"show main"}},
        {std::nullopt, std::nullopt, {"show main"}},  // the question failed
    };
    for (const Case& c : cases) {
        FakeApp fake;
        fake.visible = c.visible;
        fake.minimized = c.minimized;
        auto before = clock.slept();
        app::start_show_main_window_later(fake, app::StartValues{}, std::nullopt);
        EXPECT_TRUE(fake.calls().empty()) << "nothing before the wait";
        ASSERT_TRUE(run_main_tasks(1));
        EXPECT_EQ(clock.slept() - before, 8000ms);
        EXPECT_EQ(fake.calls(), c.calls);
    }
    runtime::set_clock_for_tests(nullptr);
}

// The application ends (a quick quit, a test that is over) while the check still waits: what
// runs after the wait must leave it alone.
TEST(LateWindowCheck, LeavesAnApplicationDestroyedDuringTheWaitAlone) {
    GateClock clock;
    runtime::set_clock_for_tests(&clock);
    drain_main_tasks();
    auto fake = std::make_unique<FakeApp>();
    fake->visible = false;
    app::start_show_main_window_later(*fake, app::StartValues{}, std::nullopt);
    fake.reset();
    clock.open();
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!clock.woke() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(clock.woke());
    EXPECT_TRUE(run_main_tasks(1)) << "the check is still posted, and finds the application gone";
    runtime::set_clock_for_tests(nullptr);
}

// A copy started in the tray asks whether the icon is shown without blocking the main loop;
// the first of the answer and the time limit decides, once.
TEST(LateWindowCheck, TrayStartWaitsForTheAnswerOrItsTimeLimit) {
    drain_main_tasks();
    struct Case {
        const char* what;
        bool tray_on_panel;
        Calls calls;
    };
    const Case answered[] = {
        {"the icon is shown", true, {"create_tray"}},
        {"no panel shows it", false, {"create_tray", "show main"}},
    };
    for (const Case& c : answered) {
        SCOPED_TRACE(c.what);
        // The time limit is held back until the answer has been taken, so that each step
        // runs exactly one posted task: one main-loop pass may run several ready ones.
        GateClock clock;
        runtime::set_clock_for_tests(&clock);
        FakeApp fake;
        fake.set_icon("brindlemarsh");
        fake.tray_on_panel = c.tray_on_panel;
        ASSERT_TRUE(app::build_tray(fake));
        fake.visible = false;
        app::check_main_window_late(fake, true);
        EXPECT_EQ(fake.calls(), Calls{"create_tray"}) << "decided on the main loop, after the call";
        ASSERT_TRUE(run_main_tasks(1)) << "the answer";
        EXPECT_EQ(fake.calls(), c.calls);
        clock.open();
        ASSERT_TRUE(brind::testing::eventually([&] { return clock.woke(); }));
        ASSERT_TRUE(run_main_tasks(1)) << "the time limit";
        EXPECT_EQ(clock.slept(), app::k_tray_question_limit);
        EXPECT_EQ(fake.calls(), c.calls) << "the time limit decides nothing after the answer";
        runtime::set_clock_for_tests(nullptr);
    }

    runtime::ManualClock clock;
    runtime::set_clock_for_tests(&clock);
    SCOPED_TRACE("no answer in time");
    FakeApp fake;
    fake.visible = false;
    fake.tray_answers = false;
    app::check_main_window_late(fake, true);
    ASSERT_EQ(fake.unanswered.size(), 1u);
    ASSERT_TRUE(run_main_tasks(1));
    EXPECT_EQ(fake.calls(), (Calls{"show main"})) << "no answer counts as no tray";
    fake.unanswered[0](false);
    ASSERT_TRUE(run_main_tasks(1));
    EXPECT_EQ(fake.calls(), (Calls{"show main"})) << "a late answer decides nothing";
    runtime::set_clock_for_tests(nullptr);
}

// --- the real tray on a session bus ------------------------------------------------------------

using brind::testing::read_until;

struct MenuItem {
    int id = 0;
    std::string label;
};

GVariant* bus_call(GDBusConnection* bus, const std::string& service, const std::string& path, const char* iface,
                   const char* method, GVariant* args, const char* reply_type, std::string& error) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, service.c_str(), path.c_str(), iface, method, args,
                                              reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &err);
    if (err) {
        error = err->message;
        g_error_free(err);
    }
    return r;
}

// The top-level items of a dbusmenu, as GetLayout reports them.
std::vector<MenuItem> menu_items(GDBusConnection* bus, const std::string& service, const std::string& menu,
                                 std::string& error) {
    std::vector<MenuItem> out;
    const gchar* const all_properties[] = {nullptr};
    GVariant* r = bus_call(bus, service, menu, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, all_properties), "(u(ia{sv}av))", error);
    if (!r) return out;
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        GVariant* id = g_variant_get_child_value(child, 0);
        GVariant* props = g_variant_get_child_value(child, 1);
        MenuItem item;
        item.id = g_variant_get_int32(id);
        const char* label = nullptr;
        if (g_variant_lookup(props, "label", "&s", &label)) item.label = label;
        out.push_back(item);
        g_variant_unref(props);
        g_variant_unref(id);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
}

bool can_run_trays(std::string& why) {
    if (!std::getenv("DISPLAY")) why = "no X display (run under xvfb-run)";
    else if (!brind::testing::python_gi_available())
        why = std::string("python3-gi is not installed (") + brind::testing::k_system_python + ")";
    return why.empty();
}

// Waits on the main thread's answer for as long as a loaded machine may need: the shell's own
// window questions give up after a few seconds.
std::optional<bool> main_visible(shell::App& a) {
    std::optional<bool> v;
    shell::run_on_main_and_wait([&] { v = a.window_visible("main"); }, 60s);
    return v;
}

// invoke() through the page's bridge, once the page has started.
nlohmann::json page_invoke(shell::App& a, const std::string& name) {
    auto promise = std::make_shared<std::promise<Result<nlohmann::json>>>();
    auto future = promise->get_future();
    a.call_async_script("main",
                        "for (let i = 0; i < 1200 && !window.__brind; i++) await new Promise(r => setTimeout(r, 50));"
                        "try { return {ok: true, value: await window.__brind.invoke(" + nlohmann::json(name).dump() +
                            ")}; } catch (e) { return {ok: false, error: e}; }",
                        [promise](Result<nlohmann::json> r) { promise->set_value(std::move(r)); });
    if (future.wait_for(90s) != std::future_status::ready) return "no answer from the page";
    auto r = future.get();
    return r ? *r : nlohmann::json(r.error().message());
}

using brind::testing::eventually;

// The tray built by setup on the main thread, as the program builds it; the page's commands
// reach the real host commands, except that started_in_tray says "in the tray" so that the
// page leaves the window hidden and only the menu can show it.
TEST(TrayGui, MenuOnTheBusOpensTheWindowAndQuits) {
    std::string why;
    if (!can_run_trays(why)) GTEST_SKIP() << why;
    const std::string address = brind::testing::private_session_bus();
    ASSERT_FALSE(address.empty()) << "no session bus of our own";
    brind::testing::ScopedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", address.c_str());
    auto watcher = brind::testing::start_tray_watcher(address);
    ASSERT_TRUE(watcher.child) << "the watcher did not take its name";

    auto services = std::make_shared<commands::Services>();
    commands::Dispatcher dispatcher([](std::function<void()> task) { runtime::spawn(std::move(task)); }, services);
    app::register_app_handlers(dispatcher);
    shell::Builder builder;
    builder.config.identifier = "com.tessevarn.brindlemarsh.traytest";
    builder.config.product_name = "Brindlemarsh";
    builder.config.version = "0.0.1";
    builder.config.csp = shell::default_csp();
    builder.config.icon_name = "brindlemarsh-test";
    builder.config.windows.push_back({.label = "main", .title = "Tray Test", .url = "index.html"});
    builder.args = {"test_app"};
    builder.non_unique = true;
    Result<void> tray = fail("not built");
    builder.setup = [&](shell::App& a) {
        tray = app::build_tray(a);
        return Result<void>{};
    };
    std::atomic<bool> page_loaded{false};
    builder.page_load = [&](shell::App&, const std::string& label, const std::string&, bool finished) {
        if (label == "main" && finished) page_loaded = true;
    };
    builder.command_handler = [&](shell::Invocation&& call) {
        if (call.name == "started_in_tray") {
            call.reply.ok(true);
            return true;
        }
        return dispatcher.dispatch_invoke(std::move(call));
    };
    auto built = shell::build(std::move(builder));
    ASSERT_TRUE(built) << built.error().long_form();
    auto app = std::move(*built);
    services->app = app.get();

    std::thread worker;
    std::string registered, error, menu_path;
    std::vector<MenuItem> items;
    nlohmann::json tray_available;
    bool shown_by_open = false;
    std::optional<bool> visible_before_open;
    std::atomic<bool> exiting{false};
    int status = app->run([&](shell::App& a, shell::RunEvent event) {
        if (event == shell::RunEvent::exit_requested || event == shell::RunEvent::exit) exiting = true;
        if (event != shell::RunEvent::ready) return;
        worker = std::thread([&] {
            registered = watcher.next_registration();
            std::istringstream words(registered);
            std::string word, service, path;
            words >> word >> service >> path;
            GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            if (!service.empty())
                if (GVariant* r = bus_call(bus, service, path, "org.freedesktop.DBus.Properties", "Get",
                                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)", error)) {
                    GVariant* v = nullptr;
                    g_variant_get(r, "(v)", &v);
                    menu_path = g_variant_get_string(v, nullptr);
                    g_variant_unref(v);
                    g_variant_unref(r);
                    items = menu_items(bus, service, menu_path, error);
                }
            auto click = [&](const std::string& label) {
                for (const auto& item : items)
                    if (item.label == label)
                        if (GVariant* r = bus_call(bus, service, menu_path, "com.canonical.dbusmenu", "Event",
                                                   g_variant_new("(isvu)", item.id, "clicked", g_variant_new_int32(0), 0u),
                                                   nullptr, error))
                            g_variant_unref(r);
            };
            if (eventually([&] { return page_loaded.load(); }, 120s)) tray_available = page_invoke(a, "tray_available");
            visible_before_open = main_visible(a);
            click("Open BRINDLEMARSH");
            shown_by_open = eventually([&] { return main_visible(a) == std::optional<bool>(true); });
            click("Quit BRINDLEMARSH");
            // The quit item ends the loop; should it not, end it with a status the test refuses.
            if (!eventually([&] { return exiting.load(); })) a.exit(3);
            if (bus) g_object_unref(bus);
        });
    });
    if (worker.joinable()) worker.join();

    EXPECT_TRUE(tray) << tray.error().long_form();
    EXPECT_TRUE(registered.starts_with("registered ")) << registered;
    EXPECT_EQ(error, "");
    ASSERT_EQ(items.size(), 2u) << "menu at " << menu_path;
    EXPECT_EQ(items[0].label, "Open BRINDLEMARSH");
    EXPECT_EQ(items[1].label, "Quit BRINDLEMARSH");
    EXPECT_EQ(tray_available, (nlohmann::json{{"ok", true}, {"value", true}}));
    EXPECT_EQ(visible_before_open, std::optional<bool>(false));
    EXPECT_TRUE(shown_by_open);
    EXPECT_EQ(status, 0) << "the quit item ends the program with status 0";
}

using brind::testing::visible_window_pids;

// The program started in the tray stays hidden only while a panel shows its icon; on a desktop
// without one, nothing could bring the window back, so it comes up at once.
TEST(TrayGui, ACopyStartedInTheTrayStaysHiddenOnlyWhileAPanelShowsItsIcon) {
    std::string why;
    if (!can_run_trays(why)) GTEST_SKIP() << why;
    for (bool panel : {true, false}) {
        SCOPED_TRACE(panel ? "with a panel" : "without a panel");
        auto [bus, address] = brind::testing::start_session_bus();
        ASSERT_TRUE(bus);
        brind::testing::TrayWatcher watcher;
        if (panel) {
            watcher = brind::testing::start_tray_watcher(address);
            ASSERT_TRUE(watcher.child);
        }
        fs::path home = fs::temp_directory_path() / ("brind-tray-" + std::to_string(getpid()));
        fs::remove_all(home);
        process::SpawnOptions opts;
        opts.argv = {BRIND_EXE, "--tray"};
        opts.env_set = {{"HOME", home.string()},
                        {"XDG_DATA_HOME", (home / "data").string()},
                        {"XDG_CONFIG_HOME", (home / "config").string()},
                        {"DBUS_SESSION_BUS_ADDRESS", address},
                        {"BRIND_STARTUP_LOG", ""},
                        {"ASAN_OPTIONS", "detect_leaks=0"}};
        opts.err = process::SpawnOptions::Stdio::null;
        auto child = process::spawn(opts);
        ASSERT_TRUE(child) << child.error().long_form();
        process::UniqueFd out = (*child)->take_stdout();
        const pid_t pid = (*child)->pid();
        auto shown = [&] {
            auto pids = visible_window_pids();
            return std::find(pids.begin(), pids.end(), pid) != pids.end();
        };

        // The page logs this line once it has shown the window or decided to leave it hidden.
        std::string log = read_until(out.get(), "page: views ready", 120s);
        ASSERT_NE(log.find("page: views ready"), std::string::npos) << log;
        if (panel) {
            EXPECT_TRUE(watcher.next_registration().starts_with("registered "));
            EXPECT_FALSE(shown()) << "started in the tray with the icon on a panel";
        } else {
            EXPECT_TRUE(eventually(shown)) << "started in the tray with no panel to show the icon";
        }
        ::kill(pid, SIGTERM);
        EXPECT_TRUE((*child)->wait());
        fs::remove_all(home);
    }
}

}  // namespace

}  // namespace brind::app
