// The shared X11 connection: which session is which, what opening gives on servers with and
// without the extensions and with no server at all, and what reads give after a crash.

#include "desktop/windows/user_windows.hpp"
#include "desktop/display/window_list.hpp"
#include "desktop/display/x11.hpp"
#include "desktop/x_fixture.hpp"
#include "platform/desktop_session.hpp"

#include <gtest/gtest.h>

namespace {

using brind::testing::ScopedEnv;
using brind::testing::UseDisplay;
using brind::testing::XServer;
namespace desktop = brind::desktop;

TEST(DesktopSession, TellsWaylandFromTheEnvironment) {
    struct Case {
        const char* session_type;
        const char* wayland_display;
        bool wayland;
    };
    const Case cases[] = {
        {"wayland", nullptr, true}, {"Wayland", nullptr, true},  {"WAYLAND", "", true},
        {"x11", "wayland-0", true}, {"x11", "", false},          {nullptr, "", false},
        {nullptr, nullptr, false},  {"tty", nullptr, false},     {"wayland\xff", nullptr, false},
        {nullptr, "wayland-1", true},
    };
    for (const Case& c : cases) {
        ScopedEnv env;
        env.set("XDG_SESSION_TYPE", c.session_type);
        env.set("WAYLAND_DISPLAY", c.wayland_display);
        EXPECT_EQ(brind::desktop_session::is_wayland_session(), c.wayland)
            << (c.session_type ? c.session_type : "(unset)") << " / " << (c.wayland_display ? c.wayland_display : "(unset)");
    }
}

TEST(X11Connection, NoServerGivesTheConnectionText) {
    UseDisplay use(":999");
    auto x = desktop::x11_connection();
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().message(), "the X display could not be reached for computer control (Connection)");
    // The failure stays: a second call gives the same text without a new try.
    auto again = desktop::x11_connection();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), x.error().message());
    EXPECT_TRUE(desktop::list_x11_windows().empty());
    EXPECT_TRUE(desktop::list_user_windows().empty());
}

TEST(X11Connection, WaylandSessionTriesNoConnection) {
    XServer server(brind::testing::k_no_wm);
    ASSERT_TRUE(server.ready(false));
    UseDisplay use(server.display());
    use.env().set("WAYLAND_DISPLAY", "wayland-0");
    auto x = desktop::x11_connection();
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().message(), desktop::k_wayland_no_windows_text);
}

TEST(X11Connection, ServerWithoutXtestIsRefused) {
    XServer server({}, {"-extension", "XTEST"});
    ASSERT_TRUE(server.ready(false));
    UseDisplay use(server.display());
    auto x = desktop::x11_connection();
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().message(),
              "the X display could not be reached for computer control (ClosedExtNotSupported)");
}

TEST(X11Connection, ServerWithoutXfixesStillConnects) {
    XServer server({}, {"-extension", "XFIXES"});
    ASSERT_TRUE(server.ready(false));
    UseDisplay use(server.display());
    auto x = desktop::x11_connection();
    ASSERT_TRUE(x) << x.error().message();
    EXPECT_FALSE((*x)->xfixes);
    EXPECT_NE((*x)->root, 0u);
    EXPECT_LE((*x)->min_keycode, (*x)->max_keycode);
}

TEST(X11Connection, ReadsAfterTheServerWentAwayGiveNothing) {
    XServer server(brind::testing::k_no_wm);
    ASSERT_TRUE(server.ready(false));
    UseDisplay use(server.display());
    auto x = desktop::x11_connection();
    ASSERT_TRUE(x) << x.error().message();
    EXPECT_TRUE((*x)->xfixes);
    brind::testing::RawX raw(server.display());
    const std::uint32_t window = raw.create_window();
    raw.set_text(window, "_NET_WM_NAME", "before the crash");
    EXPECT_EQ(desktop::x11_get_string_property(**x, window, "_NET_WM_NAME"), "before the crash");
    server.kill_server();
    EXPECT_EQ(desktop::x11_get_string_property(**x, window, "_NET_WM_NAME"), "");
    EXPECT_TRUE(desktop::x11_get_property_u32s(**x, (*x)->root, "_NET_CLIENT_LIST").empty());
    EXPECT_EQ(desktop::x11_atom(**x, "A_NEW_ATOM_AFTER_THE_CRASH"), 0u);
    {
        // A failed intern is not remembered: a later call asks again.
        std::lock_guard lock((*x)->atoms_mutex);
        EXPECT_EQ((*x)->atoms.count("A_NEW_ATOM_AFTER_THE_CRASH"), 0u);
        EXPECT_EQ((*x)->atoms.count("_NET_WM_NAME"), 1u);
    }
    EXPECT_TRUE(desktop::list_x11_windows().empty());
    // The same broken connection, not a new one.
    auto again = desktop::x11_connection();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *x);
}

}  // namespace
