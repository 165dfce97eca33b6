// The desk pictures with real windows: the screenshot's window mode (bounds, the visible
// rectangle only, minimised and covered windows, this program's own refused), the main window
// stepping aside, the change test, the effect check and desktop_wait's window waits. Openbox on
// a 3200x1080 Xvfb whose root is cut into two screens by the capture facility; xterm, xclock
// and xmessage are the user's windows, xwd and wmctrl the oracles and hands.

#include "app/fake_app.hpp"
#include "desktop/tools/action_effect.hpp"
#include "desktop/control/desk_pictures.hpp"
#include "desktop/tools/desktop_screenshot.hpp"
#include "desktop/tools/desktop_wait.hpp"
#include "desktop/control/input_watch.hpp"
#include "desktop/windows/user_windows.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/temp_dir.hpp"
#include "desktop/picture_fixture.hpp"
#include "platform/clock.hpp"
#include "platform/raster.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"
#include "tools/call/tool_context.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace desk = brind::desktop;
using brind::testing::eventually;

std::unique_ptr<brind::process::Child> dw_spawn(const std::string& display, std::vector<std::string> argv) {
    brind::process::SpawnOptions o;
    o.argv = std::move(argv);
    o.env_set = {{"DISPLAY", display}};
    o.out = o.err = brind::process::SpawnOptions::Stdio::null;
    o.kill_on_parent_death = true;
    auto child = brind::process::spawn(std::move(o));
    return child ? std::move(*child) : nullptr;
}

std::optional<desk::UserWindow> dw_window(std::string_view name) {
    return desk::find_window_by_name(desk::list_user_windows(), name);
}

// Whether the window named `name` is listed with the flag raised.
bool dw_flag(std::string_view name, bool desk::UserWindow::*flag) {
    const auto w = dw_window(name);
    return w && (*w).*flag;
}

std::string dw_read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

brind::images::RgbImage dw_jpeg(const nlohmann::json& shot) {
    auto decoded = brind::raster::decode(dw_read(shot["path"].get<std::string>()));
    if (!decoded) return {};
    return {decoded->width, decoded->height, brind::raster::convert(*decoded, brind::raster::Layout::rgb).pixels};
}

// One server for the suite; each case starts from no pictures, computer use off, and the
// Escape watch running on a server of its own (ended when the case ends).
class DeskWindows : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new brind::testing::XServer({"openbox", "--sm-disable"}, {}, "3200x1080x24"); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server_->ready());
        ASSERT_TRUE(watch_server_.ready(false));
        reset();
        use_ = std::make_unique<brind::testing::UseDisplay>(display());
        brind::state::Settings settings;
        settings.full_control = true;
        env_ = brind::testing::env_with_monitors(brind::testing::two_screens());
        env_.state = brind::state::AppState::create(settings, std::nullopt);
        env_.app = &app_;
        // The watch keeps a copy of its own: a case may give env_ a log that ends with it.
        watch_ = std::thread([env = env_, display = watch_server_.display()] {
            desk::watch_escape_on_x11(env, {.display = display}, [] {});
        });
        ctx_.app = &app_;
        ctx_.workspace_root = project_.path();
        ctx_.stop = brind::runtime::make_cancel_token();
        ctx_.job_tag = 7;
    }
    void TearDown() override {
        brind::runtime::set_clock_for_tests(nullptr);
        watch_server_.kill_server();
        if (watch_.joinable()) watch_.join();
        clients_.clear();
        reset();
        use_.reset();
    }
    static void reset() {
        desk::reset_input_watch_for_tests();
        desk::detail::reset_overlay_for_tests();
        desk::detail::reset_pictures_for_tests();
        brind::tools::computer_use_active = false;
    }
    static const std::string& display() { return server_->display(); }
    // A client whose window shows up in the window list under `name`.
    std::optional<desk::UserWindow> start(std::vector<std::string> argv, std::string_view name) {
        clients_.push_back(dw_spawn(display(), std::move(argv)));
        std::optional<desk::UserWindow> found;
        eventually([&] { return (found = dw_window(name)).has_value() && found->width > 0; });
        return found;
    }
    brind::Result<nlohmann::json> look(nlohmann::json args) { return desk::capture_desktop_for_tool(env_, ctx_, args, 3200); }

    inline static brind::testing::XServer* server_ = nullptr;
    brind::testing::XServer watch_server_{brind::testing::k_no_wm};
    std::unique_ptr<brind::testing::UseDisplay> use_;
    brind::fakes::FakeApp app_;
    desk::DesktopEnv env_;
    brind::tools::ToolContext ctx_;
    brind::testing::TempDir project_;
    std::thread watch_;
    std::vector<std::unique_ptr<brind::process::Child>> clients_;
};

TEST_F(DeskWindows, AWindowPictureHoldsThatWindowAloneAndItsNotes) {
    auto term = start({"xterm", "-T", "brind term", "-geometry", "80x24+200+150", "-e", "sh", "-c", "seq 1 30; sleep 600"},
                      "brind term");
    ASSERT_TRUE(term);
    ASSERT_TRUE(eventually([&] { return dw_flag("brind term", &desk::UserWindow::active); }));
    auto shot = look({{"window", "brind term"}});
    ASSERT_TRUE(shot) << shot.error().message();
    const auto w = *dw_window("brind term");
    EXPECT_EQ((*shot)["screen"], "window:" + std::to_string(w.window_id));
    EXPECT_EQ((*shot)["captured"], "the window \"brind term\"");
    EXPECT_EQ((*shot)["origin"], nlohmann::json({{"x", w.left}, {"y", w.top}}));
    EXPECT_EQ((*shot)["screenWidth"], w.width);
    EXPECT_EQ((*shot)["screenHeight"], w.height);
    EXPECT_TRUE((*shot)["attachNote"].get<std::string>().starts_with(
        "This is the live desktop: the window \"brind term\" (xterm) at (" + std::to_string(w.left) + ", " +
        std::to_string(w.top) + "). "));
    EXPECT_FALSE(shot->contains("appTips"));
    // Exactly the window's rectangle of the root, no wider.
    const auto crop = brind::testing::xwd_crop(display(), w.left, w.top, w.width, w.height);
    EXPECT_LT(brind::testing::mean_difference(dw_jpeg(*shot), crop), 6.0);
    // Engaged by the look.
    EXPECT_TRUE(brind::tools::computer_use_active.load());

    // Covered at its centre by another program's window: said so.
    auto note = start({"xmessage", "-geometry", "+" + std::to_string(w.left + w.width / 2 - 40) + "+" +
                                                    std::to_string(w.top + w.height / 2 - 20),
                       "-title", "brind note", "cover"},
                      "brind note");
    ASSERT_TRUE(note);
    ASSERT_TRUE(eventually([&] { return dw_flag("brind term", &desk::UserWindow::covered); }));
    auto covered = look({{"window", "brind term"}});
    ASSERT_TRUE(covered);
    EXPECT_NE((*covered)["attachNote"].get<std::string>().find(desk::k_partly_covered_note), std::string::npos);

    // No such window, and this program's own: refused, nothing captured.
    EXPECT_EQ(look({{"window", "no such thing"}}).error().message(),
              "no open window matches \"no such thing\". Call desktop_windows to see what is open.");
    brind::testing::RawX raw(display());
    const std::uint32_t own = raw.create_window(600, 600, 200, 100);
    raw.set_u32s(own, "_NET_WM_PID", {static_cast<std::uint32_t>(::getpid())});
    raw.set_text(own, "_NET_WM_NAME", "brind own");
    xcb_map_window(raw.get(), own);
    raw.sync();
    ASSERT_TRUE(eventually([] { return dw_window("brind own").has_value(); }));
    const auto before = desk::last_picture();
    EXPECT_EQ(look({{"window", "brind own"}}).error().message(), desk::k_own_window_picture_text);
    EXPECT_EQ(desk::last_picture(), before);
}

TEST_F(DeskWindows, BoundsMinimisedWindowsAndCloseUps) {
    // A minimised xterm is brought back for its picture.
    auto term = start({"xterm", "-T", "brind small", "-geometry", "40x10+300+300"}, "brind small");
    ASSERT_TRUE(term);
    // The window manager gets a short while to bring it back and map it; a loaded machine can
    // miss it, and then the answer says so and the window is minimised again for another try.
    auto back = look({{"window", "no such window"}});
    for (int attempt = 0; attempt < 3; ++attempt) {
        brind::testing::x_tool(display(), {"xdotool", "windowminimize", brind::testing::hex(term->window_id)});
        ASSERT_TRUE(eventually([&] { return dw_flag("brind small", &desk::UserWindow::minimized); }));
        back = look({{"window", "brind small"}});
        const std::string why = back ? std::string() : back.error().message();
        if (back || (why.find("would not bring it back") == std::string::npos &&
                     why.find("no visible area") == std::string::npos))
            break;
        ASSERT_TRUE(eventually([&] { return !dw_flag("brind small", &desk::UserWindow::minimized); }));
    }
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_NE((*back)["attachNote"].get<std::string>().find(desk::k_brought_back_note), std::string::npos);
    EXPECT_FALSE(dw_flag("brind small", &desk::UserWindow::minimized));

    // A close-up right after: read in that picture's pixels, inside the window.
    // The window manager may still be putting it back; a fresh look once it has settled.
    ASSERT_TRUE(eventually([] {
        const auto now = dw_window("brind small");
        return now && now->left == 300 && now->top == 300;
    }));
    ASSERT_TRUE(look({{"window", "brind small"}}));
    auto close = look({{"window", "brind small"}, {"region", {{"x", 10}, {"y", 10}, {"width", 50}, {"height", 20}}}});
    ASSERT_TRUE(close) << close.error().message();
    const auto w = *dw_window("brind small");
    EXPECT_EQ((*close)["origin"], nlohmann::json({{"x", w.left + 10}, {"y", w.top + 10}}));
    EXPECT_EQ((*close)["width"], 50);
    EXPECT_EQ(desk::picture_before_closeup()->key, "window:" + std::to_string(w.window_id));

    // An ordinary window 30 px beyond its screen's right edge: cut to all screens, so whole.
    auto wide = start({"xterm", "-T", "brind wide", "-geometry", "+1500+100"}, "brind wide");
    ASSERT_TRUE(wide);
    const std::string id = brind::testing::hex(wide->window_id);
    brind::testing::x_tool(display(), {"wmctrl", "-i", "-r", id, "-e", "0,1500,100,450,300"});
    // xterm fits the new size to its character cells a moment after the window manager has
    // placed it: the look waits until the window holds still.
    ASSERT_TRUE(eventually([&] {
        const auto before = dw_window("brind wide");
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const auto now = dw_window("brind wide");
        return before && now && now->left >= 1490 && now->width >= 440 && before->left == now->left &&
               before->width == now->width && before->top == now->top && before->height == now->height;
    }));
    const auto moved = *dw_window("brind wide");
    ASSERT_GT(moved.left + moved.width - 1920, desk::k_window_screen_slack);
    ASSERT_LT(moved.left + moved.width / 2, 1920);
    auto ordinary = look({{"window", "brind wide"}});
    ASSERT_TRUE(ordinary);
    EXPECT_EQ((*ordinary)["screenWidth"], dw_window("brind wide")->width);
    // Maximised over the whole root: cut to the screen holding its centre.
    brind::testing::x_tool(display(), {"wmctrl", "-i", "-r", id, "-b", "add,maximized_vert,maximized_horz"});
    // The window manager sets the state before the window has its new place and size: the
    // look waits for both, or it could measure the window half way.
    ASSERT_TRUE(eventually([&] {
        const auto now = dw_window("brind wide");
        return dw_flag("brind wide", &desk::UserWindow::maximized) && now && now->left == 0 && now->width == 3200;
    }));
    auto maximised = look({{"window", "brind wide"}});
    ASSERT_TRUE(maximised);
    EXPECT_EQ((*maximised)["origin"], nlohmann::json({{"x", 0}, {"y", 0}}));
    EXPECT_EQ((*maximised)["screenWidth"], 1920);
    EXPECT_EQ((*maximised)["screenHeight"], 1080);
}

TEST_F(DeskWindows, TheMainWindowStepsAsideOnceAndComesBack) {
    app_.visible = true;
    app_.bounds = brind::shell::WindowBounds{100, 100, 800, 600};
    std::vector<std::string> log;
    env_.startup_log = [&](std::string_view line) { log.emplace_back(line); };
    // On the second screen only: not in the way.
    ASSERT_TRUE(look({{"screen", "2"}}));
    EXPECT_FALSE(desk::main_window_stepped_aside.load());
    auto calls = app_.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "hide main"), 0);
    // The first screen and the whole desk: hidden once.
    ASSERT_TRUE(look({{"screen", "1"}}));
    ASSERT_TRUE(look({{"screen", "all"}}));
    calls = app_.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "hide main"), 1);
    EXPECT_TRUE(desk::main_window_stepped_aside.load());
    EXPECT_EQ(std::count(log.begin(), log.end(), std::string(desk::k_stepped_aside_line)), 1);
    desk::restore_after_computer_use(env_);
    calls = app_.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "show main"), 1);
    EXPECT_FALSE(desk::main_window_stepped_aside.load());
    EXPECT_FALSE(brind::tools::computer_use_active.load());
}

TEST_F(DeskWindows, DeskCloseUpsAndWidthLimits) {
    // The width limit is held to 480..3200.
    auto narrow = desk::capture_desktop_for_tool(env_, ctx_, {{"screen", "all"}}, 100);
    ASSERT_TRUE(narrow) << narrow.error().message();
    EXPECT_EQ((*narrow)["width"], 480);
    EXPECT_EQ(look({{"region", {{"x", 0}, {"y", 0}, {"width", 500}, {"height", 10}}}}).error().message(),
              "that region is outside the last picture, \"the whole desk\", which is 480x162 pixels. Read the numbers "
              "off that image, or take a fresh look first.");
    auto wide = desk::capture_desktop_for_tool(env_, ctx_, {{"screen", "all"}}, 5000);
    ASSERT_TRUE(wide);
    EXPECT_EQ((*wide)["width"], 3200);
    // Across the edge of a screen: refused; inside one: a close-up of it.
    EXPECT_EQ(look({{"region", {{"x", 1900}, {"y", 0}, {"width", 50}, {"height", 50}}}}).error().message(),
              desk::k_closeup_crosses_screens_text);
    auto close = look({{"screen", "2"}, {"region", {{"x", 100}, {"y", 100}, {"w", 200}, {"h", 100}}}});
    ASSERT_TRUE(close) << close.error().message();
    EXPECT_EQ((*close)["screen"], "monitor:101");
    EXPECT_EQ((*close)["captured"], "close-up on \"Screen 1 (main)\"");
    EXPECT_TRUE((*close)["attachNote"].get<std::string>().starts_with(
        "This is the live desktop: a close-up of \"Screen 1 (main)\" at (100, 100) on the desk. 200x100 pixels"));
    // Beyond the close-up but inside the desk picture before it: read in that one.
    auto again = look({{"region", {{"x", 2000}, {"y", 10}, {"width", 100}, {"height", 100}}}});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ((*again)["screen"], "monitor:102");
    EXPECT_EQ((*again)["origin"], nlohmann::json({{"x", 2000}, {"y", 10}}));
}

TEST_F(DeskWindows, TheChangeTestOnRealScreens) {
    const std::filesystem::path fifo = project_.path() / "lines";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto term = start({"xterm", "-T", "brind print", "-geometry", "80x24+100+100", "-e", "sh", "-c",
                       "cat '" + fifo.string() + "'; sleep 600"},
                      "brind print");
    ASSERT_TRUE(term);
    ASSERT_TRUE(eventually([&] { return dw_flag("brind print", &desk::UserWindow::active); }));
    int captures = 0;
    env_.capture_monitor = [&](const desk::MonitorInfo& m) {
        ++captures;
        return desk::capture_root_area(m.x, m.y, m.width, m.height);
    };
    ASSERT_TRUE(look({{"window", "brind print"}}));
    EXPECT_EQ(desk::picture_changed(env_), desk::PictureChange::unchanged);
    {
        std::ofstream lines(fifo);
        for (int i = 0; i < 20; ++i) lines << "a line of text the terminal prints " << i << "\n";
    }
    EXPECT_TRUE(eventually([&] { return desk::picture_changed(env_) == desk::PictureChange::changed; }));
    // Another window in front: the looked-at window cannot tell, and nothing is captured.
    auto note = start({"xmessage", "-geometry", "+1000+700", "-title", "brind front", "front"}, "brind front");
    ASSERT_TRUE(note);
    ASSERT_TRUE(eventually([&] { return dw_flag("brind front", &desk::UserWindow::active); }));
    const int before = captures;
    EXPECT_EQ(desk::picture_changed(env_), desk::PictureChange::cannot_tell);
    EXPECT_EQ(captures, before);
    // The whole desk, idle: unchanged.
    ASSERT_TRUE(look({{"screen", "all"}}));
    EXPECT_EQ(desk::picture_changed(env_), desk::PictureChange::unchanged);
}

TEST_F(DeskWindows, TheEffectCheckWatchesTheActiveWindowAndTheLook) {
    auto term = start({"xterm", "-T", "brind base", "-geometry", "60x10+100+100"}, "brind base");
    ASSERT_TRUE(term);
    ASSERT_TRUE(eventually([&] { return dw_flag("brind base", &desk::UserWindow::active); }));
    brind::runtime::ManualClock clock;
    brind::runtime::set_clock_for_tests(&clock);
    // No look yet: the active window alone, at once.
    auto before = desk::active_window_info();
    ASSERT_TRUE(before);
    auto start_time = clock.mono();
    EXPECT_EQ(desk::observe_action_effect(env_, ctx_.stop, before), desk::EffectAnswer::cannot_tell);
    EXPECT_EQ(desk::observe_action_effect(env_, ctx_.stop, std::nullopt), desk::EffectAnswer::cannot_tell);
    EXPECT_EQ(clock.mono(), start_time);

    ASSERT_TRUE(look({{"screen", "1"}}));
    // Nothing happens: no effect once the deadline has passed.
    start_time = clock.mono();
    EXPECT_EQ(desk::observe_action_effect(env_, ctx_.stop, before), desk::EffectAnswer::no_effect);
    EXPECT_GE(clock.mono() - start_time, desk::k_effect_deadline);
    // A dialog opens: changed in the first round.
    auto dialog = start({"xmessage", "-title", "brind dialog", "opened"}, "brind dialog");
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(eventually([&] { return dw_flag("brind dialog", &desk::UserWindow::active); }));
    start_time = clock.mono();
    EXPECT_EQ(desk::observe_action_effect(env_, ctx_.stop, before), desk::EffectAnswer::changed);
    EXPECT_EQ(clock.mono() - start_time, desk::k_effect_round);
    // Inside a step whose effect is not reported, and after a stop: cannot tell.
    {
        desk::NoEffectCheckScope quiet(true);
        EXPECT_EQ(desk::observe_action_effect(env_, ctx_.stop, before), desk::EffectAnswer::cannot_tell);
    }
    EXPECT_FALSE(desk::no_effect_check());
    ctx_.stop->raise();
    EXPECT_EQ(desk::observe_action_effect(env_, ctx_.stop, desk::active_window_info()), desk::EffectAnswer::cannot_tell);
}

TEST_F(DeskWindows, WindowWaitsCountWindowsInFrontAtOnceAndOthersAfterTheGrace) {
    auto term = start({"xterm", "-T", "brind behind", "-geometry", "60x10+100+100"}, "brind behind");
    auto note = start({"xmessage", "-geometry", "+900+600", "-title", "brind ahead", "ahead"}, "brind ahead");
    ASSERT_TRUE(term && note);
    ASSERT_TRUE(eventually([&] { return dw_flag("brind ahead", &desk::UserWindow::active); }));
    {
        brind::runtime::ManualClock clock;
        brind::runtime::set_clock_for_tests(&clock);
        auto ahead = desk::desktop_wait(env_, ctx_, {{"window", "brind ahead"}});
        ASSERT_TRUE(ahead);
        EXPECT_EQ((*ahead)["did"], "waited 0 ms: that window is now open");
        auto behind = desk::desktop_wait(env_, ctx_, {{"window", "brind behind"}});
        ASSERT_TRUE(behind);
        EXPECT_EQ((*behind)["did"], "waited 480 ms: that window is now open");
        EXPECT_EQ((*behind)["appeared"], true);
        EXPECT_FALSE(behind->contains("note"));
        brind::runtime::set_clock_for_tests(nullptr);
    }
    // xclock starts a second into the wait, on the real clock.
    auto xclock = dw_spawn(display(), {"sh", "-c", "sleep 1; exec xclock -title 'brind clock'"});
    ASSERT_TRUE(xclock);
    auto clock_wait = desk::desktop_wait(env_, ctx_, {{"window", "brind clock"}, {"timeoutMs", 15000}});
    ASSERT_TRUE(clock_wait) << clock_wait.error().message();
    EXPECT_EQ((*clock_wait)["appeared"], true) << clock_wait->dump();
    EXPECT_EQ((*clock_wait)["changed"], false);
    EXPECT_TRUE((*clock_wait)["state"].is_object());
}

}  // namespace
