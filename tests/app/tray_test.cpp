// The tray menu and bringing window "main" forward: the rules against a scripted shell, and
// the real tray on a session bus with a status-notifier watcher, read and clicked through
// the menu's own D-Bus interface the way a desktop panel does.
#include "app/main_window.hpp"
#include "app/tray_menu.hpp"
#include "fake_app.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"

#include "fixtures/read_until.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

using namespace brind;
using namespace std::chrono_literals;
using fakes::FakeApp;
using Calls = std::vector<std::string>;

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
    app::on_tray_icon_event(events, {E::Kind::Click, E::Button::Right, E::State::Up});
    app::on_tray_icon_event(events, {E::Kind::Click, E::Button::Left, E::State::Down});
    app::on_tray_icon_event(events, {E::Kind::DoubleClick, E::Button::Left, E::State::Up});
    app::on_tray_icon_event(events, {E::Kind::Enter, E::Button::Left, E::State::Up});
    EXPECT_TRUE(events.calls().empty());
    app::on_tray_icon_event(events, {E::Kind::Click, E::Button::Left, E::State::Up});
    EXPECT_EQ(events.calls(), (Calls{"show main", "unminimize main", "focus main"}));

    FakeApp failing;
    failing.set_icon("brindlemarsh");
    failing.tray_result = fail("no tray here");
    auto r = app::build_tray(failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no tray here");
}

TEST(LateWindowCheck, ShowsOnlyAHiddenWindowAfterEightSeconds) {
    runtime::ManualClock clock;
    runtime::set_clock_for_tests(&clock);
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
        app::show_main_window_later(fake);
        EXPECT_EQ(clock.slept() - before, 8000ms);
        EXPECT_EQ(fake.calls(), c.calls);
    }
    runtime::set_clock_for_tests(nullptr);
}

// --- the real tray on a session bus ------------------------------------------------------------

// A status-notifier watcher as a desktop panel runs it: owns the watcher name, says a host is
// there, and prints each item that registers.
constexpr const char* k_fake_watcher = R"PY(
import sys
from gi.repository import Gio, GLib

XML = '''<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>'''
items = []

def on_call(conn, sender, path, iface, method, params, invocation):
    if method == 'RegisterStatusNotifierItem':
        arg = params.unpack()[0]
        service, obj = (sender, arg) if arg.startswith('/') else (arg, '/StatusNotifierItem')
        items.append(service + obj)
        print('registered', service, obj, flush=True)
        conn.emit_signal(None, path, iface, 'StatusNotifierItemRegistered', GLib.Variant('(s)', (service + obj,)))
    invocation.return_value(None)

def on_get(conn, sender, path, iface, prop):
    if prop == 'RegisteredStatusNotifierItems':
        return GLib.Variant('as', items)
    if prop == 'IsStatusNotifierHostRegistered':
        return GLib.Variant('b', True)
    return GLib.Variant('i', 0)

def on_bus(conn, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    conn.register_object('/StatusNotifierWatcher', info.interfaces[0], on_call, on_get, None)

loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, 'org.kde.StatusNotifierWatcher', Gio.BusNameOwnerFlags.NONE,
                 on_bus, lambda c, n: print('ready', flush=True), lambda c, n: loop.quit())
loop.run()
)PY";

constexpr const char* k_python = "/usr/bin/python3";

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

TEST(TrayGui, MenuOnTheBusOpensTheWindowAndQuits) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (run under dbus-run-session)";
    {
        process::SpawnOptions probe;
        probe.argv = {k_python, "-c", "from gi.repository import Gio"};
        auto r = process::run(probe, 30s, nullptr);
        if (!r || !r->status.success()) GTEST_SKIP() << "python3-gi is not installed (" << k_python << ")";
    }

    // A session bus of this test's own: other tests on the shared bus start programs whose
    // trays would register with the fake watcher too.
    process::SpawnOptions bus_opts;
    bus_opts.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
    bus_opts.kill_on_parent_death = true;
    auto private_bus = process::spawn(bus_opts);
    ASSERT_TRUE(private_bus) << private_bus.error().long_form();
    process::UniqueFd bus_out = (*private_bus)->take_stdout();
    std::string address = read_until(bus_out.get(), "\n", 30s);
    ASSERT_NE(address.find("unix:"), std::string::npos) << address;
    address.erase(address.find_last_not_of("\n") + 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    process::SpawnOptions opts;
    opts.argv = {k_python, "-c", k_fake_watcher};
    opts.kill_on_parent_death = true;
    auto watcher = process::spawn(opts);
    ASSERT_TRUE(watcher) << watcher.error().long_form();
    process::UniqueFd out = (*watcher)->take_stdout();
    ASSERT_NE(read_until(out.get(), "ready\n", 30s).find("ready"), std::string::npos);

    shell::Builder builder;
    builder.config.identifier = "com.tessevarn.brindlemarsh.traytest";
    builder.config.product_name = "Brindlemarsh";
    builder.config.version = "0.0.1";
    builder.config.csp = shell::default_csp();
    builder.config.icon_name = "brindlemarsh-test";
    builder.config.windows.push_back({.label = "main", .title = "Tray Test", .url = "index.html"});
    builder.args = {"test_app"};
    builder.non_unique = true;
    // Started in the tray: the page leaves the window hidden, so only the menu can show it.
    builder.command_handler = [](shell::Invocation&& call) {
        if (call.name != "started_in_tray") return false;
        call.reply.ok(true);
        return true;
    };
    auto built = shell::build(std::move(builder));
    ASSERT_TRUE(built) << built.error().long_form();
    auto app = std::move(*built);

    std::thread worker;
    Result<void> tray = fail("not built");
    std::string registered, error, menu_path;
    std::vector<MenuItem> items;
    bool shown_by_open = false;
    std::optional<bool> visible_before_open;
    std::atomic<bool> exiting{false};
    int status = app->run([&](shell::App& a, shell::RunEvent event) {
        if (event == shell::RunEvent::ExitRequested || event == shell::RunEvent::Exit) exiting = true;
        if (event != shell::RunEvent::Ready) return;
        worker = std::thread([&] {
            a.window_hide("main");
            tray = app::build_tray(a);
            registered = read_until(out.get(), "\n", 30s);
            std::istringstream words(registered);
            std::string word, service, path;
            words >> word >> service >> path;
            GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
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
            visible_before_open = a.window_visible("main");
            click("Open BRINDLEMARSH");
            for (int i = 0; i < 3000 && !shown_by_open; ++i) {
                shown_by_open = a.window_visible("main") == std::optional<bool>(true);
                if (!shown_by_open) std::this_thread::sleep_for(10ms);
            }
            click("Quit BRINDLEMARSH");
            // The quit item ends the loop; should it not, end it with a status the test refuses.
            for (int i = 0; i < 3000 && !exiting; ++i) std::this_thread::sleep_for(10ms);
            if (!exiting) a.exit(3);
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
    EXPECT_EQ(visible_before_open, std::optional<bool>(false));
    EXPECT_TRUE(shown_by_open);
    EXPECT_EQ(status, 0) << "the quit item ends the program with status 0";
}

}  // namespace
