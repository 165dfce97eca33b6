// The user's windows: the name scoring, the click-step and control texts as tables, and the
// list, its covered flags, application names and the windows under points on openbox with real
// xterms and a dock.

#include "desktop/windows/user_windows.hpp"
#include "desktop/x_fixture.hpp"
#include "platform/desktop_session.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>

namespace {

using brind::testing::eventually;
using brind::testing::RawX;
using brind::testing::TempDir;
using brind::testing::UseDisplay;
using brind::testing::XClient;
using brind::testing::XServer;
namespace desktop = brind::desktop;
using nlohmann::json;

desktop::UserWindow named(std::string title, std::string app, bool active = false, bool minimized = false) {
    desktop::UserWindow w;
    w.title = std::move(title);
    w.app_name = std::move(app);
    w.active = active;
    w.minimized = minimized;
    return w;
}

TEST(UserWindowNames, TheBestScoreWinsAndTiesGoToTheHigherWindow) {
    const std::vector<desktop::UserWindow> writer = {named("Report - Writer", "writer"), named("Writer Settings", "prefs")};
    struct Case {
        std::vector<desktop::UserWindow> windows;
        const char* name;
        std::optional<std::string> title;
    };
    const Case cases[] = {
        {writer, "writer settings", "Writer Settings"},  // title equal, 100
        {writer, "Writer", "Report - Writer"},           // application equal 90 over title prefix 80
        {writer, " settings ", "Writer Settings"},       // title contains, 60
        {writer, "pref", "Writer Settings"},             // application prefix, 75
        {writer, "calc", std::nullopt},
        {writer, "   ", std::nullopt},
        // An active title prefix (80 + 10) ties an application match (90): the higher wins.
        {{named("Notes draft", "editor", true), named("Other", "notes")}, "notes", "Notes draft"},
        {{named("Other", "notes"), named("Notes draft", "editor", true)}, "notes", "Other"},
        // A minimised exact title (85) loses to an application match (90).
        {{named("mail", "x", false, true), named("Inbox", "mail")}, "mail", "Inbox"},
    };
    for (const Case& c : cases) {
        auto found = desktop::find_window_by_name(c.windows, c.name);
        EXPECT_EQ(found ? std::optional<std::string>(found->title) : std::nullopt, c.title) << c.name;
    }
    EXPECT_EQ(desktop::window_name_score(named("mail", "x", false, true), "mail"), 85);
    EXPECT_EQ(desktop::window_name_score(named("Inbox", "mail", true), "mail"), 100);
}

TEST(UserWindowNames, ClickStepsOnNamedControls) {
    using Target = std::optional<desktop::ElementTarget>;
    const std::pair<json, Target> cases[] = {
        {json{{"action", "click"}, {"element", "OK"}, {"clicks", 2}}, std::nullopt},
        {json{{"action", "click"}, {"element", "OK"}, {"button", "right"}}, std::nullopt},
        {json{{"action", "click"}, {"element", "OK"}, {"button", "sideways"}}, std::nullopt},
        {json{{"action", " click "}, {"text", "OK"}}, desktop::ElementTarget{"OK", std::nullopt, std::nullopt}},
        {json{{"action", "click"}, {"name", " Save "}, {"window", "Writer"}, {"role", "button"}, {"clicks", 1},
              {"button", "left"}},
         desktop::ElementTarget{"Save", "Writer", "button"}},
        {json{{"action", "click"}, {"element", "  "}, {"text", "Next"}}, desktop::ElementTarget{"Next", std::nullopt, std::nullopt}},
        {json{{"action", "click"}, {"button", ""}, {"element", "A"}}, desktop::ElementTarget{"A", std::nullopt, std::nullopt}},
        {json{{"action", "click"}, {"x", 3}, {"y", 4}}, std::nullopt},
        {json{{"action", "Click"}, {"element", "OK"}}, std::nullopt},
        {json{{"action", "type"}, {"element", "OK"}}, std::nullopt},
        {json::array({"click"}), std::nullopt},
    };
    for (const auto& [step, want] : cases) EXPECT_EQ(desktop::element_click_target(step), want) << step.dump();
}

TEST(UserWindowNames, ControlDescriptionsAndTextArguments) {
    auto control = [](std::string name, std::string role, std::string id, bool enabled) {
        desktop::ListedControl c;
        c.name = std::move(name);
        c.role = std::move(role);
        c.automation_id = std::move(id);
        c.enabled = enabled;
        return c;
    };
    EXPECT_EQ(desktop::describe_control(control("", "button", "btnSave", false)), "button (id btnSave) [disabled]");
    EXPECT_EQ(desktop::describe_control(control(" Save ", "button", "btnSave", true)), "button \"Save\"");
    EXPECT_EQ(desktop::describe_control(control("", "label", "", true)), "label \"\"");
    const json args = {{"a", "  x  "}, {"b", "   "}, {"c", 3}, {"d", nullptr}};
    EXPECT_EQ(desktop::json_arg_text(args, "a"), std::optional<std::string>("x"));
    EXPECT_EQ(desktop::json_arg_text(args, "b"), std::nullopt);
    EXPECT_EQ(desktop::json_arg_text(args, "c"), std::nullopt);
    EXPECT_EQ(desktop::json_arg_text(args, "d"), std::nullopt);
    EXPECT_EQ(desktop::json_arg_text(args, "missing"), std::nullopt);
    EXPECT_EQ(desktop::json_arg_text(json::array(), "a"), std::nullopt);
}

TEST(UserWindowNames, OwnWindowsShowOnWaylandOnlyAsTheShellSays) {
    brind::testing::ScopedEnv env;
    env.set("XDG_SESSION_TYPE", "x11");
    env.set("WAYLAND_DISPLAY", nullptr);
    EXPECT_FALSE(desktop::own_window_showing(nullptr, false));
    env.set("XDG_SESSION_TYPE", "wayland");
    // Without the application its windows cannot be asked, so they count as showing.
    EXPECT_TRUE(desktop::own_window_showing(nullptr, true));
}

class UserWindows : public brind::testing::OnSharedXServer<UserWindows> {
protected:
    std::optional<desktop::UserWindow> user_window(std::uint32_t id) { return desktop::window_record_by_id(id); }
    std::optional<desktop::UserWindow> titled(const std::string& title) {
        for (auto& w : desktop::list_user_windows())
            if (w.title == title) return w;
        return std::nullopt;
    }

    UseDisplay use_{server_->display()};
};

// An xterm with a title of its own, ended with the test.
class XTerm {
public:
    XTerm(const std::string& display, const std::string& title, const std::string& geometry) {
        brind::process::SpawnOptions o;
        o.argv = {"xterm", "-T", title, "-geometry", geometry, "-e", "sleep", "600"};
        o.env_set = {{"DISPLAY", display}};
        o.out = o.err = brind::process::SpawnOptions::Stdio::null;
        o.kill_on_parent_death = true;
        auto child = brind::process::spawn(std::move(o));
        if (child) child_ = std::move(*child);
    }

private:
    std::unique_ptr<brind::process::Child> child_;
};

TEST_F(UserWindows, OverlappingXtermsAndADockCover) {
    XTerm below(display(), "below", "60x20+100+100");
    ASSERT_TRUE(eventually([&] { return titled("below").has_value(); }));
    XTerm above(display(), "above", "60x20+150+150");
    ASSERT_TRUE(eventually([&] { return titled("above").has_value() && titled("above")->active; }));
    auto b = titled("below");
    ASSERT_TRUE(b);
    const std::int32_t centre_y = b->top + b->height / 2;
    XClient dock(display(), {"--title", "panel", "--type", "dock", "--geometry",
                             "1280x20+0+" + std::to_string(centre_y - 10)});
    XTerm apart(display(), "apart", "30x10+900+500");
    // Mapped comes before focused: the window manager activates a new window a moment later.
    ASSERT_TRUE(eventually([&] { return titled("apart").has_value() && titled("apart")->active; }));
    ASSERT_TRUE(eventually([&] {
        auto w = titled("below");
        return w && w->covered;
    }));
    auto a = titled("above");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->app_name, "xterm");
    // The dock holds the centre of "above" too when it crosses it; "apart" is clear.
    EXPECT_FALSE(titled("apart")->covered);
    EXPECT_FALSE(titled("apart")->own);
    EXPECT_FALSE(titled("panel"));  // a dock is never one of the user's windows
    auto active = desktop::active_window_info();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->title, "apart");
    EXPECT_EQ(active->app_name, "xterm");
}

TEST_F(UserWindows, ApplicationNamesComeFromTheProgramFileThenTheClass) {
    TempDir dir;
    const auto copy = dir.path() / "writer";
    std::filesystem::copy_file(brind::testing::k_desktop_window, copy);
    XClient writer(display(), {"--title", "Copied", "--class", "main,Other"}, copy.string());
    XClient classed(display(), {"--title", "Classed", "--no-pid", "--class", "main,Writer"});
    ASSERT_TRUE(writer.window() && classed.window());
    ASSERT_TRUE(eventually([&] { return user_window(classed.window()).has_value(); }));
    ASSERT_TRUE(eventually([&] { return user_window(writer.window()).has_value(); }));
    EXPECT_EQ(user_window(writer.window())->app_name, "writer");
    EXPECT_EQ(user_window(classed.window())->app_name, "Writer");
    EXPECT_EQ(desktop::window_app_name(classed.window(), 0), "Writer");
}

TEST_F(UserWindows, OwnWindowsAndTheFrameUnderPoints) {
    XClient other(display(), {"--title", "other", "--geometry", "400x300+600+300"});
    ASSERT_TRUE(other.window());
    RawX raw(display());
    const std::uint32_t own = raw.create_window(600, 300, 400, 300);
    raw.set_u32s(own, "_NET_WM_PID", {desktop::own_pid()});
    raw.set_text(own, "_NET_WM_NAME", "our main window");
    xcb_map_window(raw.get(), own);
    raw.sync();
    ASSERT_TRUE(eventually([&] {
        auto w = user_window(own);
        return w && w->own && w->active;
    }));
    auto mine = user_window(own);
    const double cx = mine->left + mine->width / 2.0, cy = mine->top + mine->height / 2.0;
    EXPECT_TRUE(desktop::point_on_own_x11_window(cx, cy));
    EXPECT_EQ(desktop::window_at_point(cx, cy), std::nullopt);
    // Our computer-use frame is looked through: the window below it answers.
    raw.set_text(own, "_NET_WM_NAME", "BRINDLEMARSH computer use");
    ASSERT_TRUE(eventually([&] { return !user_window(own).has_value(); }));
    EXPECT_FALSE(desktop::point_on_own_x11_window(cx, cy));
    EXPECT_EQ(desktop::window_at_point(cx, cy), std::optional<std::uint32_t>(other.window()));
    EXPECT_EQ(desktop::window_at_point(5000, 5000), std::nullopt);
}

// Menus and popups are override-redirect: no window manager lists them. The X server is asked
// what is at a point no listed window holds, so a point on our own menu is refused, and one on
// another program's popup names that popup.
TEST_F(UserWindows, UnlistedMenusAndPopupsUnderPointsAreFoundOnTheServer) {
    RawX raw(display());
    const auto popup = [&](int x, int y, std::uint32_t pid) {
        const std::uint32_t w = xcb_generate_id(raw.get());
        const std::uint32_t override_redirect = 1;
        xcb_create_window(raw.get(), XCB_COPY_FROM_PARENT, w, raw.root(), x, y, 120, 90, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, &override_redirect);
        raw.set_u32s(w, "_NET_WM_PID", {pid});
        xcb_map_window(raw.get(), w);
        raw.sync();
        return w;
    };
    const std::uint32_t menu = popup(40, 620, desktop::own_pid());
    const std::uint32_t theirs = popup(300, 620, desktop::own_pid() + 1);
    EXPECT_FALSE(user_window(menu).has_value());
    // A window an earlier case closed may still be on the window manager's list for a moment,
    // and a listed window answers before the server is asked.
    EXPECT_TRUE(eventually([] { return desktop::point_on_own_x11_window(100, 660); }));
    EXPECT_EQ(desktop::window_at_point(100, 660), std::nullopt);
    EXPECT_TRUE(eventually([&] { return desktop::window_at_point(360, 660) == std::optional<std::uint32_t>(theirs); }));
    EXPECT_FALSE(desktop::point_on_own_x11_window(360, 660));
    xcb_destroy_window(raw.get(), menu);
    xcb_destroy_window(raw.get(), theirs);
    raw.sync();
    EXPECT_FALSE(desktop::point_on_own_x11_window(100, 660));
}

TEST_F(UserWindows, AStoppedClientIsNotResponding) {
    XClient frozen(display(), {"--title", "frozen"});
    ASSERT_TRUE(frozen.window());
    EXPECT_FALSE(desktop::window_not_responding(frozen.window()));
    frozen.stop();
    EXPECT_TRUE(eventually([&] { return desktop::window_not_responding(frozen.window()); }));
    frozen.resume();
    EXPECT_TRUE(eventually([&] { return !desktop::window_not_responding(frozen.window()); }));
    XClient anonymous(display(), {"--title", "anonymous", "--no-pid"});
    EXPECT_FALSE(desktop::window_not_responding(anonymous.window()));
}

}  // namespace
