// The window list against openbox, checked beside what xprop and xwininfo say of the same
// windows.

#include "desktop/windows/user_windows.hpp"
#include "desktop/display/window_list.hpp"
#include "desktop/x_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace {

using brind::testing::eventually;
using brind::testing::hex;
using brind::testing::UseDisplay;
using brind::testing::x_tool;
using brind::testing::XClient;
using brind::testing::XServer;
namespace desktop = brind::desktop;

class X11WindowList : public brind::testing::OnSharedXServer<X11WindowList> {
protected:
    std::optional<desktop::X11Window> listed(std::uint32_t window) {
        for (auto& w : desktop::list_x11_windows())
            if (w.window == window) return w;
        return std::nullopt;
    }
    // Waits until the window is listed and `holds` is true of its record.
    template <typename F>
    bool listed_with(std::uint32_t window, F holds) {
        return eventually([&] {
            auto w = listed(window);
            return w && holds(*w);
        });
    }

    UseDisplay use_{server_->display()};
};

// "0x200003" -> the id; the stacking list as xprop prints it, bottom first.
std::vector<std::uint32_t> xprop_stacking(const std::string& display) {
    const std::string out = x_tool(display, {"xprop", "-root", "_NET_CLIENT_LIST_STACKING"});
    std::vector<std::uint32_t> ids;
    for (std::size_t at = out.find("0x"); at != std::string::npos; at = out.find("0x", at + 2))
        ids.push_back(static_cast<std::uint32_t>(std::strtoul(out.c_str() + at, nullptr, 16)));
    return ids;
}

// The geometry of the frame window openbox put around the client, as xwininfo reports it.
desktop::FrameRect xwininfo_frame(const std::string& display, std::uint32_t window) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%x", window);
    const std::string tree = x_tool(display, {"xwininfo", "-tree", "-id", id});
    const auto at = tree.find("Parent window id: ");
    if (at == std::string::npos) return {};
    const std::string parent = tree.substr(at + 18, tree.find(' ', at + 18) - at - 18);
    std::istringstream lines(x_tool(display, {"xwininfo", "-id", parent}));
    desktop::FrameRect r;
    for (std::string line; std::getline(lines, line);) {
        const auto value = [&](std::string_view key, std::int32_t& into) {
            if (auto at = line.find(key); at != std::string::npos) into = std::stoi(line.substr(at + key.size()));
        };
        value("Absolute upper-left X:", r.x);
        value("Absolute upper-left Y:", r.y);
        value("Width:", r.width);
        value("Height:", r.height);
    }
    return r;
}

TEST_F(X11WindowList, OrderAndFramesAgreeWithXpropAndXwininfo) {
    XClient a(display(), {"--title", "first", "--geometry", "300x200+50+60"});
    XClient b(display(), {"--title", "second", "--geometry", "320x180+400+100"});
    XClient c(display(), {"--wm-name", "third only WM_NAME", "--no-pid", "--geometry", "200x150+100+400"});
    ASSERT_TRUE(a.window() && b.window() && c.window());
    ASSERT_TRUE(eventually([&] { return xprop_stacking(display()).size() >= 3; }));
    // openbox decorates them: wait until each frame is known.
    for (auto w : {a.window(), b.window(), c.window()})
        ASSERT_TRUE(listed_with(w, [](const desktop::X11Window& r) { return r.height > 150; }));
    auto bottom_first = xprop_stacking(display());
    const auto windows = desktop::list_x11_windows();
    std::vector<std::uint32_t> ours;
    for (const auto& w : windows) ours.push_back(w.window);
    std::ranges::reverse(bottom_first);
    EXPECT_EQ(ours, bottom_first);
    for (const auto& w : windows) {
        const auto frame = xwininfo_frame(display(), w.window);
        EXPECT_EQ((desktop::FrameRect{w.x, w.y, w.width, w.height}), frame) << hex(w.window);
    }
    auto third = listed(c.window());
    ASSERT_TRUE(third);
    EXPECT_EQ(third->title, "third only WM_NAME");
    EXPECT_EQ(third->pid, 0u);
    EXPECT_TRUE(third->normal_type);
    auto first = listed(a.window());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->title, "first");
    EXPECT_EQ(first->pid, static_cast<std::uint32_t>(a.pid()));
}

TEST_F(X11WindowList, FlagsFollowTheWindowManager) {
    XClient plain(display(), {"--title", "plain"});
    XClient minimised(display(), {"--title", "minimised"});
    XClient tall(display(), {"--title", "tall"});
    XClient elsewhere(display(), {"--title", "elsewhere"});
    XClient skipped(display(), {"--title", "skipped", "--skip-taskbar"});
    XClient dock(display(), {"--title", "dock", "--type", "dock", "--geometry", "1280x30+0+0"});
    XClient dialog(display(), {"--title", "dialog", "--type", "dialog"});
    for (auto* w : {&plain, &minimised, &tall, &elsewhere, &skipped, &dock, &dialog}) ASSERT_TRUE(w->window());
    ASSERT_TRUE(listed_with(dialog.window(), [](auto&) { return true; }));
    x_tool(display(), {"xdotool", "windowminimize", hex(minimised.window())});
    x_tool(display(), {"wmctrl", "-i", "-r", hex(tall.window()), "-b", "add,maximized_vert"});
    x_tool(display(), {"wmctrl", "-i", "-r", hex(elsewhere.window()), "-t", "1"});
    ASSERT_TRUE(listed_with(minimised.window(), [](auto& w) { return w.hidden; }));
    ASSERT_TRUE(listed_with(elsewhere.window(), [](auto& w) { return w.on_other_desktop; }));
    ASSERT_TRUE(eventually([&] {
        const auto st = brind::testing::RawX(display()).u32s(tall.window(), "_NET_WM_STATE");
        return !st.empty();
    }));
    auto record = [&](const XClient& c) { return *listed(c.window()); };
    EXPECT_FALSE(record(plain).hidden);
    EXPECT_FALSE(record(plain).maximized);
    EXPECT_FALSE(record(plain).on_other_desktop);
    EXPECT_TRUE(record(plain).normal_type);
    EXPECT_TRUE(record(minimised).hidden);
    EXPECT_GT(record(minimised).width, 0);  // keeps its last frame
    EXPECT_FALSE(record(tall).maximized);   // one direction only
    EXPECT_TRUE(record(skipped).skip_taskbar);
    EXPECT_FALSE(record(dock).normal_type);
    EXPECT_TRUE(record(dialog).normal_type);
    x_tool(display(), {"wmctrl", "-i", "-r", hex(tall.window()), "-b", "add,maximized_horz"});
    EXPECT_TRUE(listed_with(tall.window(), [](auto& w) { return w.maximized; }));
    // The user's list leaves out what the agent must not aim at, and marks what it may.
    const auto users = desktop::list_user_windows();
    auto in_users = [&](const XClient& c) {
        return std::ranges::any_of(users, [&](const desktop::UserWindow& u) { return u.window_id == c.window(); });
    };
    EXPECT_TRUE(in_users(plain));
    EXPECT_TRUE(in_users(minimised));
    EXPECT_TRUE(in_users(elsewhere));
    EXPECT_TRUE(in_users(dialog));
    EXPECT_FALSE(in_users(skipped));
    EXPECT_FALSE(in_users(dock));
    for (const auto& u : users) {
        if (u.window_id == elsewhere.window()) EXPECT_TRUE(u.minimized);
        if (u.window_id == minimised.window()) EXPECT_TRUE(u.minimized);
    }
}

TEST_F(X11WindowList, WindowsOnAllDesktopsAreNeverElsewhere) {
    XClient sticky(display(), {"--title", "sticky"});
    ASSERT_TRUE(sticky.window());
    ASSERT_TRUE(listed_with(sticky.window(), [](auto&) { return true; }));
    ASSERT_TRUE(desktop::send_root_client_message(sticky.window(), "_NET_WM_DESKTOP", {desktop::k_all_desktops, 2, 0, 0, 0}));
    x_tool(display(), {"wmctrl", "-s", "2"});
    EXPECT_TRUE(eventually([&] {
        return brind::testing::RawX(display()).u32s(sticky.window(), "_NET_WM_DESKTOP") ==
               std::vector<std::uint32_t>{desktop::k_all_desktops};
    }));
    auto w = listed(sticky.window());
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->on_other_desktop);
    x_tool(display(), {"wmctrl", "-s", "0"});
}

}  // namespace
