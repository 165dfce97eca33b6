// The shell's desktop services on a real session bus and display: notifications, start at
// login, the tray and the data folder.
#include "shell/shell.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <gio/gio.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
namespace brind {
using namespace std::chrono_literals;

namespace {

// A notification server on its own bus connection and thread, owning the well-known name.
class FakeNotificationServer {
public:
    FakeNotificationServer() {
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(m_);
        cv_.wait_for(lock, 30s, [&] { return state_ != 0; });
    }
    ~FakeNotificationServer() {
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }
    bool owned() {
        std::lock_guard lock(m_);
        return state_ == 1;
    }
    std::vector<std::vector<std::string>> received() {
        std::lock_guard lock(m_);
        return received_;
    }

private:
    void serve() {
        GMainContext* ctx = g_main_context_new();
        g_main_context_push_thread_default(ctx);
        loop_ = g_main_loop_new(ctx, FALSE);
        GDBusConnection* bus = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (address)
            bus = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
        g_free(address);
        guint owner = 0;
        GDBusNodeInfo* info = nullptr;
        if (bus) {
            info = g_dbus_node_info_new_for_xml(
                "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
                "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
                "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
                "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
                "</method></interface></node>",
                nullptr);
            static const GDBusInterfaceVTable vtable = {
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                   GDBusMethodInvocation* invocation, gpointer data) {
                    auto* self = static_cast<FakeNotificationServer*>(data);
                    const gchar *app, *icon, *summary, *body;
                    guint32 replaces;
                    g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr,
                                  nullptr, nullptr);
                    {
                        std::lock_guard lock(self->m_);
                        self->received_.push_back({app, icon, summary, body});
                    }
                    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
                },
                nullptr, nullptr, {}};
            g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            owner = g_bus_own_name_on_connection(
                bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, gpointer data) {
                    static_cast<FakeNotificationServer*>(data)->set_state(1);
                },
                [](GDBusConnection*, const gchar*, gpointer data) {
                    static_cast<FakeNotificationServer*>(data)->set_state(2);
                },
                this, nullptr);
        } else {
            set_state(2);
        }
        g_main_loop_run(loop_);
        if (owner) g_bus_unown_name(owner);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        if (info) g_dbus_node_info_unref(info);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
    }
    void set_state(int s) {
        {
            std::lock_guard lock(m_);
            if (state_ == 0) state_ = s;
        }
        cv_.notify_all();
    }

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::mutex m_;  // guards state_ and received_
    std::condition_variable cv_;
    int state_ = 0;  // 0 waiting, 1 name owned, 2 failed
    std::vector<std::vector<std::string>> received_;
};

std::unique_ptr<shell::App> build_app(std::string icon = {}) {
    shell::Builder b;
    b.config.identifier = "com.tessevarn.brindlemarsh.svctest";
    b.config.product_name = "Brindlemarsh";
    b.config.version = "0.1.0";
    b.config.icon_name = std::move(icon);
    b.config.windows.push_back({.label = "main", .title = "Brindlemarsh", .url = "index.html"});
    b.args = {"test_shell"};
    b.autostart_args = {"--tray"};
    b.non_unique = true;
    auto app = shell::build(std::move(b));
    EXPECT_TRUE(app) << app.error().long_form();
    return app ? std::move(*app) : nullptr;
}

#define NEED_DISPLAY()                                                     \
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))        \
    GTEST_SKIP() << "no display (run under xvfb-run)"

}  // namespace

TEST(ShellServices, NotificationsGoToTheSessionBusAndFailuresAreTexts) {
    NEED_DISPLAY();
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (run under dbus-run-session)";
    auto app = build_app("dialog-information");
    ASSERT_TRUE(app);

    auto missing = app->notify("Title", "Body");
    ASSERT_FALSE(missing) << "no notification server is running";
    EXPECT_TRUE(missing.error().message().starts_with("Could not show the notification: ")) << missing.error().message();

    FakeNotificationServer server;
    ASSERT_TRUE(server.owned());
    // Invalid UTF-8 would make the bus refuse the call; it is sent repaired.
    auto sent = app->notify("Build finished", "All 3 checks passed \xff");
    ASSERT_TRUE(sent) << sent.error().message();
    auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (std::vector<std::string>{"Brindlemarsh", "dialog-information", "Build finished",
                                                "All 3 checks passed \xef\xbf\xbd"}));
}

TEST(ShellServices, StartAtLoginEntryLaunchesThisProgramWithItsArguments) {
    NEED_DISPLAY();
    fs::path home = fs::temp_directory_path() / ("brind-svc-" + std::to_string(getpid()));
    fs::remove_all(home);
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    auto app = build_app();
    ASSERT_TRUE(app);
    EXPECT_FALSE(app->autostart_enabled());
    ASSERT_TRUE(app->set_autostart(true));
    EXPECT_TRUE(app->autostart_enabled());
    fs::path entry = home / "autostart" / "com.tessevarn.brindlemarsh.svctest.desktop";
    std::ifstream in(entry);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    EXPECT_NE(text.find("Exec=" + exe + " --tray\n"), std::string::npos) << text;
    ASSERT_TRUE(app->set_autostart(false));
    EXPECT_FALSE(app->autostart_enabled());
    EXPECT_FALSE(fs::exists(entry));
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(home);
}

TEST(ShellServices, TrayNeedsAnIconAndNeverTakesTheProgramDown) {
    NEED_DISPLAY();
    auto without = build_app();
    ASSERT_TRUE(without);
    auto refused = without->create_tray("tip", {{"open", "Open", [] {}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the application has no icon for the tray");
    without.reset();

    auto with = build_app("dialog-information");
    ASSERT_TRUE(with);
    auto made = with->create_tray("tip", {{"open", "Open", [] {}}, {"quit", "Quit", [] {}}});
    // Without the library this is an error, never a crash.
    if (!made) {
        EXPECT_TRUE(made.error().message().starts_with("the tray library")) << made.error().long_form();
    }
}

TEST(ShellServices, BuildRefusesUnusableConfigurations) {
    struct Case {
        std::string identifier;
        std::vector<std::string> labels;
        std::string error;
    };
    const Case cases[] = {
        {"not an id", {"main"}, "the application identifier \"not an id\" is not valid"},
        {"com.tessevarn.x", {"other"}, "the configuration has no window \"main\""},
        {"com.tessevarn.x", {"main", "main"}, "the configuration has two windows labelled \"main\""},
    };
    for (const auto& c : cases) {
        shell::Builder b;
        b.config.identifier = c.identifier;
        for (const auto& l : c.labels) b.config.windows.push_back({.label = l});
        auto app = shell::build(std::move(b));
        ASSERT_FALSE(app);
        EXPECT_EQ(app.error().message(), c.error);
    }
}

TEST(ShellServices, RestartStartsANewCopyThatGetsTheSingleInstanceName) {
    NEED_DISPLAY();
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (run under dbus-run-session)";
    fs::path marker = fs::temp_directory_path() / ("brind-restart-" + std::to_string(getpid()));
    fs::remove(marker);
    std::string ident = "--identifier=com.tessevarn.brindlemarsh.r" + std::to_string(getpid());
    std::string mark = "--restart-marker=" + marker.string();
    const std::string app = BRIND_SHELL_TEST_APP;
    const char* argv[] = {app.c_str(), ident.c_str(), mark.c_str(), nullptr};
    gchar** env = g_environ_setenv(g_get_environ(), "ASAN_OPTIONS", "detect_leaks=0", TRUE);
    int wait_status = -1;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), env, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                             nullptr, &wait_status, &error))
        << (error ? error->message : "");
    g_strfreev(env);
    EXPECT_TRUE(g_spawn_check_wait_status(wait_status, nullptr));
    // Only a copy that owns the name reaches its ready event and writes "restarted".
    std::string text;
    for (auto end = std::chrono::steady_clock::now() + 60s; text != "restarted" && std::chrono::steady_clock::now() < end;) {
        std::ifstream in(marker);
        text.assign((std::istreambuf_iterator<char>(in)), {});
        if (text != "restarted") std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(text, "restarted");
    fs::remove(marker);
}

}  // namespace brind
